// The account library's three calls to the identity service that a session depends on (the
// code exchange of a sign-in, the refresh at restore, the app-data token), when the service
// misbehaves: it answers with garbage, with a 64 MiB body, or not at all. Over the real HTTP
// client and the real keychain: each call fails with a clear error (what came back was
// malformed; the network is unavailable once the 60 s transfer time-out passed), reads no more
// than its 1 MiB bound, never holds up the event loop, and leaves the stored session as it was.
#include "BrowserSignInFixture.h"

#include <QTimer>

namespace e2e {
namespace {

// The client gives up on a silent service after 60 s without a byte.
constexpr auto SilenceWait = std::chrono::seconds(90);

struct Outcome {
    std::optional<HarbentError> error;
    bool done = false;
};

template <typename T>
QCoro::Task<> capture(QCoro::Task<T> task, std::shared_ptr<Outcome> out)
{
    try {
        co_await std::move(task);
    } catch (const HarbentError &error) {
        out->error = error;
    }
    out->done = true;
}

class IdentityServiceFaults : public BrowserSignInEndToEnd {
protected:
    // A real sign-in, whose session then expires: what every drill starts from.
    void signInAndLetExpire()
    {
        vono_test::await(launch()->signIn(nullptr));
        before = stored();
        ASSERT_TRUE(before);
        clock.advance(std::chrono::hours(2));
    }

    // Queues `fault` for all three calls and starts them at once, each on a manager of its own as
    // separate launches would; runs the event loop until all three ended.
    void runAllThree(const Service::Reply &fault, std::chrono::milliseconds limit)
    {
        for (const QString &path : {Service::ExchangePath, Service::RefreshPath, Service::AppDataTokenPath})
            service.queueReply(path, fault);
        signingIn = launch();
        restoring = launch();
        fetching = launch();
        capture(signingIn->signIn(nullptr), exchange);
        capture(restoring->restore(), refresh);
        capture(fetching->getAppDataToken(), appDataToken);

        // The event loop turns all along: a timer keeps firing while the calls wait.
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [this] { ++ticks; });
        ticker.start(50);
        const QDeadlineTimer deadline(limit);
        while (!(exchange->done && refresh->done && appDataToken->done) && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        ASSERT_TRUE(exchange->done && refresh->done && appDataToken->done)
            << exchange->done << refresh->done << appDataToken->done;
    }

    // What every fault leaves: the sign-in failed and says so in its state, the restore found
    // nothing usable, and the stored session is the one from before.
    void expectFailedAndKept(const HarbentError &exchangeError, const HarbentError &tokenError)
    {
        EXPECT_EQ(exchange->error, exchangeError);
        EXPECT_EQ(signingIn->state(), State::failed(exchangeError));
        EXPECT_FALSE(refresh->error) << "restore never throws";
        EXPECT_EQ(restoring->state(), State::signedOut());
        EXPECT_EQ(appDataToken->error, tokenError);
        EXPECT_EQ(stored(), before);
    }

    std::optional<StoredSession> before;
    std::unique_ptr<HarbentAccountManager> signingIn, restoring, fetching;
    std::shared_ptr<Outcome> exchange = std::make_shared<Outcome>();
    std::shared_ptr<Outcome> refresh = std::make_shared<Outcome>();
    std::shared_ptr<Outcome> appDataToken = std::make_shared<Outcome>();
    int ticks = 0;
};

TEST_F(IdentityServiceFaults, GarbageOrAHugeBodyFailsAsMalformedAndKeepsTheStoredSession)
{
    signInAndLetExpire();
    const struct {
        const char *what;
        Service::Reply reply;
    } faults[] = {
        {"garbage", Service::garbage()},
        {"a 64 MiB body", Service::oversized(64 * 1024 * 1024)},
    };
    for (const auto &fault : faults) {
        SCOPED_TRACE(fault.what);
        exchange = std::make_shared<Outcome>();
        refresh = std::make_shared<Outcome>();
        appDataToken = std::make_shared<Outcome>();
        runAllThree(fault.reply, std::chrono::seconds(60));
        expectFailedAndKept(HarbentError::malformedResponse(QStringLiteral("HqsResponse")),
                            HarbentError::malformedResponse(QStringLiteral("AppDataTokenResponse")));
    }
}

TEST_F(IdentityServiceFaults, SilenceTimesOutAsNetworkUnavailableAndKeepsTheStoredSession)
{
    signInAndLetExpire();
    std::vector<QString> abandoned;
    QObject::connect(&service, &Service::requestAbandoned, [&abandoned](const QString &path) { abandoned.push_back(path); });

    runAllThree(Service::silence(), SilenceWait);
    expectFailedAndKept(HarbentError::networkUnavailable(), HarbentError::networkUnavailable());
    // A timer every 50 ms over a minute: hundreds of turns, not the handful a blocked loop gives.
    EXPECT_GT(ticks, 100);
    // The client closed each silent connection itself.
    ASSERT_TRUE(waitUntil([&abandoned] { return abandoned.size() == 3; }));
    std::sort(abandoned.begin(), abandoned.end());
    EXPECT_EQ(abandoned, (std::vector<QString>{Service::AppDataTokenPath, Service::ExchangePath, Service::RefreshPath}));
}

} // namespace
} // namespace e2e
