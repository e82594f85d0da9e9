// The identity service's replies through its client over a fake HTTP session. The first line
// names the call and the status ("exchange 200", "refresh 426", "apple 200", "revoke 200",
// "appdata 200"), the second is the "Harbent-Deprecation" header (empty: none), the rest the
// body. A reply is read or refused with a HarbentError; an app session read from it can be
// stored and read back unchanged (else the user would be signed out at the next launch).
#include "FuzzSupport.h"

#include "HarbentAccount/AuthClient.h"
#include "HarbentAccount/StoredSession.h"
#include "Platform/Net/FakeNetSession.h"
#include "tests/support/Await.h"

using namespace harbent;

namespace {

HarbentConfig config(std::shared_ptr<platform::NetSession> session)
{
    return HarbentConfig{QUrl(QStringLiteral("https://auth.example.test")),
                         QUrl(QStringLiteral("https://id.example.test/base")),
                         QStringLiteral("vono"),
                         QStringLiteral("vono-client"),
                         QStringLiteral("1.5"),
                         HarbentAccountLibrary::libVersion,
                         QUrl(QStringLiteral("vevezidu://auth/callback")),
                         AuthScheme::aswas,
                         std::nullopt,
                         {QStringLiteral("openid")},
                         std::move(session)};
}

// What the account manager keeps of a new app session.
void checkStorable(const HqsResponse &reply)
{
    const StoredSession session{reply.hqs,
                                reply.refreshToken,
                                reply.expiresAt,
                                HarbentAccount{reply.harbentAccountId, reply.email, std::nullopt},
                                reply.appSlug,
                                HarbentDate(std::chrono::milliseconds(1'700'000'000'000))};
    FUZZ_CHECK(StoredSession::decode(session.encoded()) == session);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto [head, afterHead] = fuzz::headAndRest(fuzz::bytes(data, size));
    const auto [header, body] = fuzz::headAndRest(afterHead);
    const QList<QByteArray> words = head.split(' ');
    const QByteArray call = words.value(0);
    bool numeric = false;
    const int parsed = words.value(1).toInt(&numeric);
    const int status = numeric ? parsed : 200;

    const auto net = std::make_shared<platform::FakeNetSession>();
    platform::HttpResponse reply{status, {}, body};
    if (!header.isEmpty())
        reply.headers.append({QByteArray("Harbent-Deprecation"), header});
    net->enqueue(reply);
    AuthClient client(config(net));
    try {
        if (call == "refresh") {
            checkStorable(vono_test::await(client.refreshSession(QStringLiteral("r"))));
        } else if (call == "apple") {
            vono_test::await(client.exchangeAppleAuthCode(QStringLiteral("c"), std::nullopt));
        } else if (call == "revoke") {
            vono_test::await(client.revokeSession(QStringLiteral("h")));
        } else if (call == "appdata") {
            vono_test::await(client.fetchAppDataToken(QStringLiteral("h")));
        } else {
            checkStorable(vono_test::await(client.exchangeAuthCode(QStringLiteral("c"), QStringLiteral("v"))));
        }
        FUZZ_CHECK(status >= 200 && status <= 299);
    } catch (const HarbentError &) {
    }
    return 0;
}
