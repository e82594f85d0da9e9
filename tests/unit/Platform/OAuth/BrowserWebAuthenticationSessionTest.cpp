// The Linux web-authentication session: the browser opens the page, the redirect comes back
// as a URL opened with the application.
#include "Platform/Clock/FakeClock.h"
#include "Platform/OAuth/BrowserWebAuthenticationSession.h"
#include "Platform/OAuth/FakeBrowserLauncher.h"
#include "Platform/OAuth/UnavailableAuthorizationController.h"
#include "Platform/OAuth/XdgBrowserLauncher.h"
#include "support/Await.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace platform;

namespace {

using Result = Expected<QUrl, Error>;

const QUrl Page(QStringLiteral("https://auth.example.test/authorize?state=s"));
const QUrl Callback(QStringLiteral("vevezidu://auth/callback"));

struct Flow {
    std::optional<Result> result;
};
QCoro::Task<> run(QCoro::Task<Result> task, std::shared_ptr<Flow> flow)
{
    flow->result = co_await task;
}

void settle()
{
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

int errorCode(const std::shared_ptr<Flow> &flow)
{
    return flow->result && !*flow->result ? flow->result->error().code : 0;
}

} // namespace

TEST(BrowserWebAuthenticationSession, OpensThePageAndTakesOnlyItsRedirect)
{
    auto launcher = std::make_shared<FakeBrowserLauncher>();
    FakeClock clock;
    BrowserWebAuthenticationSession session(launcher, clock);
    EXPECT_FALSE(session.deliver(QUrl(QStringLiteral("vevezidu://auth/callback?code=early")))); // nobody waits

    auto flow = std::make_shared<Flow>();
    run(session.start(Page, Callback, nullptr), flow);
    ASSERT_EQ(launcher->opened(), std::vector<QUrl>{Page});
    EXPECT_TRUE(session.isWaiting());

    const char *others[] = {
        "vevezidu://auth/other?code=x",      // another path
        "vevezidu://settings/callback?code=x", // another host
        "other://auth/callback?code=x",        // another scheme
        "vevezidu://auth/callback/more?code=x",
        "vevezidu:auth/callback",
    };
    for (const char *other : others)
        EXPECT_FALSE(session.deliver(QUrl(QString::fromLatin1(other)))) << other;
    settle();
    EXPECT_FALSE(flow->result);

    const QUrl redirect(QStringLiteral("VEVEZIDU://Auth/callback?code=abc&state=s#frag"));
    EXPECT_TRUE(session.deliver(redirect));
    EXPECT_FALSE(session.isWaiting());
    EXPECT_FALSE(session.deliver(redirect)); // once only
    settle();
    ASSERT_TRUE(flow->result && *flow->result);
    EXPECT_EQ(**flow->result, redirect);
}

TEST(BrowserWebAuthenticationSession, CancelReplaceFailAndDestroyEndTheWaitingFlow)
{
    auto launcher = std::make_shared<FakeBrowserLauncher>();
    FakeClock clock;
    auto session = std::make_unique<BrowserWebAuthenticationSession>(launcher, clock);
    QSignalSpy waiting(session.get(), &BrowserWebAuthenticationSession::waitingChanged);

    auto cancelled = std::make_shared<Flow>();
    run(session->start(Page, Callback, nullptr), cancelled);
    session->cancel();
    settle();
    EXPECT_EQ(errorCode(cancelled), web_auth_error::CanceledLogin);

    // A newer flow replaces the waiting one, and only the newer one gets the redirect.
    auto replaced = std::make_shared<Flow>();
    auto newer = std::make_shared<Flow>();
    run(session->start(Page, Callback, nullptr), replaced);
    run(session->start(Page, Callback, nullptr), newer);
    EXPECT_TRUE(session->deliver(QUrl(QStringLiteral("vevezidu://auth/callback?code=2&state=s"))));
    settle();
    EXPECT_EQ(errorCode(replaced), web_auth_error::CanceledLogin);
    ASSERT_TRUE(newer->result && *newer->result);

    // A redirect that arrives while the browser is still starting counts.
    launcher->onOpen = [&session](const QUrl &) {
        session->deliver(QUrl(QStringLiteral("vevezidu://auth/callback?code=3&state=s")));
    };
    auto quick = std::make_shared<Flow>();
    run(session->start(Page, Callback, nullptr), quick);
    settle();
    ASSERT_TRUE(quick->result && *quick->result);
    launcher->onOpen = nullptr;

    // Bad addresses are refused before any browser is asked.
    const std::size_t openedBefore = launcher->opened().size();
    auto bad = std::make_shared<Flow>();
    run(session->start(QUrl(QStringLiteral("/relative")), Callback, nullptr), bad);
    EXPECT_EQ(errorCode(bad), web_auth_error::BadURL);
    EXPECT_EQ(launcher->opened().size(), openedBefore);

    // Going away ends a waiting flow instead of leaving it suspended.
    auto orphan = std::make_shared<Flow>();
    run(session->start(Page, Callback, nullptr), orphan);
    session.reset();
    settle();
    EXPECT_EQ(errorCode(orphan), web_auth_error::CanceledLogin);
    EXPECT_GE(waiting.count(), 2);
}

TEST(BrowserWebAuthenticationSession, NeverWaitsForGood)
{
    auto launcher = std::make_shared<FakeBrowserLauncher>();
    FakeClock clock;
    BrowserWebAuthenticationSession session(launcher, clock);
    QSignalSpy manualChanged(&session, &BrowserWebAuthenticationSession::manualAddressChanged);

    // No browser: the flow keeps waiting and offers the page's address instead.
    launcher->failure = Error{QString::fromLatin1(BrowserLauncherErrorDomain), browser_launcher_error::Failed,
                              QStringLiteral("xdg-open exited with status 3")};
    auto byHand = std::make_shared<Flow>();
    run(session.start(Page, Callback, nullptr), byHand);
    settle();
    EXPECT_FALSE(byHand->result);
    ASSERT_TRUE(session.isWaiting());
    ASSERT_TRUE(session.manualAddress());
    EXPECT_EQ(session.manualAddress()->address, Page);
    EXPECT_EQ(session.manualAddress()->reason, u"Could not open the browser: xdg-open exited with status 3");
    EXPECT_EQ(manualChanged.count(), 1);

    // A callback for another sign-in (wrong or missing state) is dropped; the flow goes on.
    EXPECT_TRUE(session.deliver(QUrl(QStringLiteral("vevezidu://auth/callback?code=x&state=forged"))));
    EXPECT_TRUE(session.deliver(QUrl(QStringLiteral("vevezidu://auth/callback?code=x"))));
    settle();
    EXPECT_FALSE(byHand->result);
    EXPECT_TRUE(session.isWaiting());

    // The page opened by hand comes back through the same redirect.
    EXPECT_TRUE(session.deliver(QUrl(QStringLiteral("vevezidu://auth/callback?code=ok&state=s"))));
    settle();
    ASSERT_TRUE(byHand->result && *byHand->result);
    EXPECT_FALSE(session.manualAddress());
    EXPECT_EQ(manualChanged.count(), 2);

    // Nobody comes back: the time limit ends the wait, on the clock and not before.
    launcher->failure.reset();
    auto abandoned = std::make_shared<Flow>();
    run(session.start(Page, Callback, nullptr), abandoned);
    clock.advance(BrowserWebAuthenticationSession::DefaultTimeLimit - std::chrono::seconds(1));
    settle();
    EXPECT_FALSE(abandoned->result);
    clock.advance(std::chrono::seconds(1));
    settle();
    ASSERT_EQ(errorCode(abandoned), web_auth_error::TimedOut);
    EXPECT_EQ(abandoned->result->error().description,
              u"The sign-in was not finished within 10 minutes. Please try again.");
    EXPECT_FALSE(session.isWaiting());

    // A flow that ended before its limit is not ended again by it.
    auto finished = std::make_shared<Flow>();
    run(session.start(Page, Callback, nullptr), finished);
    session.cancel();
    auto next = std::make_shared<Flow>();
    run(session.start(Page, Callback, nullptr), next);
    clock.advance(BrowserWebAuthenticationSession::DefaultTimeLimit - std::chrono::seconds(1));
    settle();
    EXPECT_EQ(errorCode(finished), web_auth_error::CanceledLogin);
    EXPECT_FALSE(next->result);
    session.cancel();
    settle();
}

// The browser opened, and nothing came back: the page's hand-off to the application or the page
// itself went wrong. After a while the page's address is offered, the wait goes on, and the
// redirect still ends it; a flow answered in time never shows it, and a browser that could not
// be opened keeps its own reason.
TEST(BrowserWebAuthenticationSession, OffersTheAddressWhenNothingComesBackForAWhile)
{
    auto launcher = std::make_shared<FakeBrowserLauncher>();
    FakeClock clock;
    BrowserWebAuthenticationSession session(launcher, clock);
    const auto hint = BrowserWebAuthenticationSession::NoAnswerHintDelay;

    auto quiet = std::make_shared<Flow>();
    run(session.start(Page, Callback, nullptr), quiet);
    clock.advance(hint - std::chrono::seconds(1));
    settle();
    EXPECT_FALSE(session.manualAddress()) << "a person allowing the sign-in is not interrupted";
    clock.advance(std::chrono::seconds(1));
    settle();
    ASSERT_TRUE(session.manualAddress());
    EXPECT_EQ(session.manualAddress()->address, Page);
    EXPECT_EQ(session.manualAddress()->reason, u"Nothing has come back from the browser yet.");
    EXPECT_TRUE(session.isWaiting());
    EXPECT_TRUE(session.deliver(QUrl(QStringLiteral("vevezidu://auth/callback?code=ok&state=s"))));
    settle();
    ASSERT_TRUE(quiet->result && *quiet->result);
    EXPECT_FALSE(session.manualAddress());

    auto answered = std::make_shared<Flow>();
    run(session.start(Page, Callback, nullptr), answered);
    EXPECT_TRUE(session.deliver(QUrl(QStringLiteral("vevezidu://auth/callback?code=ok&state=s"))));
    clock.advance(hint);
    settle();
    EXPECT_FALSE(session.manualAddress());

    launcher->failure = Error{QString::fromLatin1(BrowserLauncherErrorDomain), browser_launcher_error::Failed,
                              QStringLiteral("xdg-open exited with status 3")};
    auto noBrowser = std::make_shared<Flow>();
    run(session.start(Page, Callback, nullptr), noBrowser);
    clock.advance(hint);
    settle();
    ASSERT_TRUE(session.manualAddress());
    EXPECT_EQ(session.manualAddress()->reason, u"Could not open the browser: xdg-open exited with status 3");
    session.cancel();
    settle();
}

TEST(XdgBrowserLauncher, ExitStatusDecides)
{
    const QUrl page(QStringLiteral("https://auth.example.test/authorize"));
    EXPECT_TRUE(vono_test::await(XdgBrowserLauncher(QStringLiteral("true")).open(page)));
    const auto failed = vono_test::await(XdgBrowserLauncher(QStringLiteral("false")).open(page));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, browser_launcher_error::Failed);
    const auto missing = vono_test::await(XdgBrowserLauncher(QStringLiteral("/nonexistent/xdg-open")).open(page));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, browser_launcher_error::CannotStart);
    // Only web pages go to the browser.
    EXPECT_FALSE(vono_test::await(XdgBrowserLauncher(QStringLiteral("true")).open(QUrl(QStringLiteral("file:///etc/passwd")))));
}

TEST(UnavailableAuthorizationController, FailsFromTheEventLoopWithoutTheCancelCode)
{
    struct Delegate final : AuthorizationControllerDelegate {
        std::vector<Error> errors;
        void authorizationControllerDidComplete(AuthorizationController &, const Authorization &) override
        {
            ADD_FAILURE() << "no authorization on Linux";
        }
        void authorizationControllerDidFail(AuthorizationController &, const Error &error) override
        {
            errors.push_back(error);
        }
    };
    auto delegate = std::make_shared<Delegate>();
    auto controller = UnavailableAuthorizationController::factory()({AppleIdRequest{}});
    controller->setDelegate(delegate);
    controller->performRequests();
    EXPECT_TRUE(delegate->errors.empty()); // never inside performRequests
    settle();
    ASSERT_EQ(delegate->errors.size(), 1u);
    EXPECT_EQ(delegate->errors[0].code, authorization_error::NotHandled);
    EXPECT_NE(delegate->errors[0].code, authorization_error::Canceled);

    // A controller gone before the loop turns reports nothing.
    auto gone = UnavailableAuthorizationController::factory()({AppleIdRequest{}});
    gone->setDelegate(delegate);
    gone->performRequests();
    gone.reset();
    settle();
    EXPECT_EQ(delegate->errors.size(), 1u);
}

// A provider that answers in the fragment, or posts its answer as a form (which reaches the app
// as the bare callback address), ends the flow at once: the response comes back for the client to
// refuse with a clear message, instead of a wait until the time limit. A fragment with another
// sign-in's state is dropped like such a query.
TEST(BrowserWebAuthenticationSession, AResponseInTheFragmentOrPostedAsAFormEndsTheFlowAtOnce)
{
    for (const char *answer : {"vevezidu://auth/callback#code=x&state=s", "vevezidu://auth/callback"}) {
        SCOPED_TRACE(answer);
        auto launcher = std::make_shared<FakeBrowserLauncher>();
        FakeClock clock;
        BrowserWebAuthenticationSession session(launcher, clock);
        auto flow = std::make_shared<Flow>();
        run(session.start(Page, Callback, nullptr), flow);
        settle();
        EXPECT_TRUE(session.deliver(QUrl(QStringLiteral("vevezidu://auth/callback#code=x&state=forged"))));
        settle();
        EXPECT_FALSE(flow->result);
        EXPECT_TRUE(session.deliver(QUrl(QString::fromLatin1(answer))));
        settle();
        ASSERT_TRUE(flow->result && *flow->result);
        EXPECT_EQ(**flow->result, QUrl(QString::fromLatin1(answer)));
        EXPECT_FALSE(session.isWaiting());
    }
}
