// The session record and the device key in the real Secret Service keychain, on the private
// session bus that desktop-env starts. Each test uses its own app slug.
#include "HarbentAccount/DPoPSigner.h"
#include "HarbentAccount/HarbentAccountManager.h"
#include "HarbentAccount/KeychainStorage.h"
#include "HarbentAccount/StoredSession.h"
#include "Platform/Clock/FakeClock.h"
#include "Platform/Crypto/RandomSource.h"
#include "Platform/Keychain/SecretServiceKeychain.h"
#include "Platform/Net/FakeNetSession.h"
#include "support/Await.h"

#include <gtest/gtest.h>

using namespace harbent;

namespace {

// Built from the running test's name, so DeviceKeyIsFoundAgainAfterRestart gives
// it-DeviceKeyIsFoundAgainAfterRestart; every call within one test returns the same slug, which
// lets the stores and the sessions built below agree.
QString slug()
{
    return u"it-" + QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// Sessions made here differ only in their expiry, so two calls with the same time compare equal
// and a value read from the keychain can be checked against a freshly built one; the .value()
// calls throw if a date string does not parse.
StoredSession session(const char *expiresAt)
{
    return StoredSession{QStringLiteral("hqs_real"),
                         QStringLiteral("refresh_real"),
                         HarbentJSON::decodeDate(QString::fromLatin1(expiresAt)).value(),
                         HarbentAccount{HarbentAccountID{QStringLiteral("ha_real")}, QStringLiteral("real@example.test"),
                                        std::nullopt},
                         slug(),
                         HarbentJSON::decodeDate(QStringLiteral("2026-01-01T00:00:00Z")).value()};
}

} // namespace

TEST(KeychainSessionStorage, SessionRoundTripsThroughTheSecretService)
{
    platform::SecretServiceKeychain keychain{QStringLiteral("com.vevezidu.vonohost.tests")};
    KeychainStorage storage(keychain, slug(), std::nullopt);

    // The slug starts empty: there is nothing to read, and deleting an absent record must not
    // throw.
    EXPECT_EQ(vono_test::await(storage.getJSONAsync<StoredSession>(KeychainStorage::Keys::session)), std::nullopt);
    EXPECT_NO_THROW(vono_test::await(storage.deleteDataAsync(KeychainStorage::Keys::session)));

    vono_test::await(storage.setAsync(session("2026-01-01T01:00:00Z").encoded(), KeychainStorage::Keys::session));
    vono_test::await(storage.setAsync(session("2026-01-01T02:00:00Z").encoded(), KeychainStorage::Keys::session)); // updates in place
    EXPECT_EQ(vono_test::await(storage.getJSONAsync<StoredSession>(KeychainStorage::Keys::session)), session("2026-01-01T02:00:00Z"));

    // A second store over the same service, as the application builds one, reads the record.
    KeychainStorage appSide(keychain, slug(), std::nullopt);
    EXPECT_EQ(vono_test::await(appSide.getJSONAsync<StoredSession>(KeychainStorage::Keys::session)), session("2026-01-01T02:00:00Z"));

    // A delete through one store is seen by the other, down to the raw bytes.
    vono_test::await(storage.deleteDataAsync(KeychainStorage::Keys::session));
    EXPECT_EQ(vono_test::await(appSide.getDataAsync(KeychainStorage::Keys::session)), std::nullopt);
}

TEST(KeychainSessionStorage, ManagerRestoresAndSignsOutOverTheRealKeychain)
{
    platform::SecretServiceKeychain keychain{QStringLiteral("com.vevezidu.vonohost.tests")};
    platform::FakeClock clock; // 2026-01-01T00:00:00Z
    platform::SystemRandomSource random;
    auto net = std::make_shared<platform::FakeNetSession>();
    KeychainStorage storage(keychain, slug(), std::nullopt);
    // The record is written before the manager exists and expires an hour after the fake clock's
    // start, so restore has to find it in the keychain.
    vono_test::await(storage.setAsync(session("2026-01-01T01:00:00Z").encoded(), KeychainStorage::Keys::session));

    HarbentConfig config{QUrl(QStringLiteral("https://auth.example.test")), QUrl(QStringLiteral("https://id.example.test")),
                         slug(), QStringLiteral("client"), QStringLiteral("1.0"), HarbentAccountLibrary::libVersion,
                         QUrl(QStringLiteral("vevezidu://auth/callback")), AuthScheme::aswas, std::nullopt, {}, net};
    HarbentAccountManager manager(config, {keychain, clock, random, nullptr, nullptr});

    const auto restored = vono_test::await(manager.restore());
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->harbentAccountId.raw, QStringLiteral("ha_real"));
    EXPECT_EQ(manager.state(), HarbentAccountManager::State::signedIn(*restored));

    // Sign-out sends one request, answered by this queued reply; the count of one afterwards also
    // shows that restore sent none.
    net->enqueue(platform::HttpResponse{200, {}, R"({"ok":true})"});
    vono_test::await(manager.signOut());
    EXPECT_EQ(net->requestCount(), 1u);
    // Sign-out removes the keychain record itself, not only the manager's state.
    EXPECT_EQ(vono_test::await(storage.getDataAsync(KeychainStorage::Keys::session)), std::nullopt);
    EXPECT_EQ(manager.state(), HarbentAccountManager::State::signedOut());
}

TEST(KeychainSessionStorage, DeviceKeyIsFoundAgainAfterRestart)
{
    platform::SecretServiceKeychain keychain{QStringLiteral("com.vevezidu.vonohost.tests")};
    platform::SystemRandomSource random;
    platform::FakeClock clock;
    QString firstThumbprint;
    {
        // The first signer lives only in this block, so none of it is held when the second load
        // runs.
        const auto first = vono_test::await(DPoPSigner::load(keychain, random, clock));
        EXPECT_EQ(first->backend(), DPoPSigner::Backend::softwareKeychain);
        firstThumbprint = first->jktThumbprint();
    }
    platform::SecretServiceKeychain another{QStringLiteral("com.vevezidu.vonohost.tests")}; // as a new process would
    const auto second = vono_test::await(DPoPSigner::load(another, random, clock));
    EXPECT_EQ(second->backend(), DPoPSigner::Backend::softwareKeychain);
    // An equal thumbprint means the same key came back, not a newly made one.
    EXPECT_EQ(second->jktThumbprint(), firstThumbprint);
}
