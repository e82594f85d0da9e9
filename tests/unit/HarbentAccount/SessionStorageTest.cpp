// The session record and the stores that keep it.
#include "support/Await.h"
#include "HarbentAccount/InMemoryStorage.h"
#include "HarbentAccount/KeychainStorage.h"
#include "HarbentAccount/StoredSession.h"
#include "Platform/Keychain/FakeKeychain.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace harbent;
using platform::FakeKeychain;
using Op = platform::FakeKeychain::Operation;

namespace {

// The date goes through the same decoder the session uses. value() is taken unchecked, so a
// malformed literal here breaks the test at setup.
HarbentDate at(const char *iso)
{
    return HarbentJSON::decodeDate(QString::fromLatin1(iso)).value();
}

// expiresAt has a 250 ms fraction and issuedAt has none, so encoding is seen in both cases.
StoredSession sampleSession()
{
    return StoredSession{QStringLiteral("hqs_1"),
                         QStringLiteral("refresh_1"),
                         at("2026-01-01T01:00:00.250Z"),
                         HarbentAccount{HarbentAccountID{QStringLiteral("ha_1")}, QStringLiteral("a@b.test"), std::nullopt},
                         QStringLiteral("vono"),
                         at("2026-01-01T00:00:00Z")};
}

// The encoded sample as a JSON object, the starting point that each decoding case edits.
QJsonObject sessionObject()
{
    return QJsonDocument::fromJson(sampleSession().encoded()).object();
}

} // namespace

TEST(StoredSession, EncodesCamelCaseWithThreeFractionDigits)
{
    const QJsonObject object = sessionObject();
    // 250 ms is written as .250 and a whole second as .000, always with three digits.
    EXPECT_EQ(object.value(QStringLiteral("expiresAt")).toString(), QStringLiteral("2026-01-01T01:00:00.250Z"));
    EXPECT_EQ(object.value(QStringLiteral("issuedAt")).toString(), QStringLiteral("2026-01-01T00:00:00.000Z"));
    // The nested account keeps snake_case keys while the outer keys are camelCase. Its empty third
    // member is left out, so only two keys appear, in QJsonObject's sorted order.
    EXPECT_EQ(object.value(QStringLiteral("account")).toObject().keys(),
              (QStringList{QStringLiteral("email_primary"), QStringLiteral("harbent_account_id")}));
    // A round trip through encode and decode gives back an equal session.
    EXPECT_EQ(StoredSession::decode(sampleSession().encoded()), sampleSession());

    StoredSession noRefresh = sampleSession();
    noRefresh.refreshToken.reset();
    // A missing refresh token is omitted from the output rather than written as null.
    EXPECT_FALSE(QJsonDocument::fromJson(noRefresh.encoded()).object().contains(QStringLiteral("refreshToken")));
}

TEST(StoredSession, DecodingCases)
{
    // An undefined value removes the key, and any other value, null included, replaces it.
    const auto with = [](const char *key, QJsonValue value) {
        QJsonObject object = sessionObject();
        if (value.isUndefined())
            object.remove(QLatin1String(key));
        else
            object.insert(QLatin1String(key), value);
        return QJsonDocument(object).toJson();
    };
    const struct {
        const char *what;
        QByteArray bytes;
        // Only the refresh token may be missing or null. issuedAt, the account and its email are
        // required, dates must be full timestamp strings, and the bytes must decode to a JSON
        // object.
        bool decodes;
    } cases[] = {
        {"no refreshToken", with("refreshToken", QJsonValue::Undefined), true},
        {"null refreshToken", with("refreshToken", QJsonValue::Null), true},
        {"dates without fractions", with("expiresAt", QStringLiteral("2026-01-01T01:00:00Z")), true},
        {"no issuedAt", with("issuedAt", QJsonValue::Undefined), false},
        {"date-only issuedAt", with("issuedAt", QStringLiteral("2026-01-01")), false},
        {"numeric expiresAt", with("expiresAt", 1767229200), false},
        {"no account", with("account", QJsonValue::Undefined), false},
        {"account without e-mail", with("account", QJsonObject{{QStringLiteral("harbent_account_id"), QStringLiteral("x")}}), false},
        {"hqs not a string", with("hqs", 1), false},
        {"not JSON", QByteArray("hqs_1"), false},
        {"a JSON array", QByteArray("[]"), false},
        {"empty", QByteArray(), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(StoredSession::decode(c.bytes).has_value(), c.decodes) << c.what;

    // Read without fractions, written back with three digits.
    const auto whole = StoredSession::decode(with("expiresAt", QStringLiteral("2026-01-01T01:00:00Z")));
    // A date read without a fraction is written back ending in .000Z.
    EXPECT_TRUE(QJsonDocument::fromJson(whole->encoded()).object().value(QStringLiteral("expiresAt")).toString().endsWith(u".000Z"));
    // A missing refresh token decodes to an empty optional.
    EXPECT_FALSE(StoredSession::decode(with("refreshToken", QJsonValue::Undefined))->refreshToken);
}

TEST(StoredSession, ExpiredAtExactlyExpiresAt)
{
    const StoredSession session = sampleSession();
    // The boundary is inclusive: expired at the expiry instant itself, not expired one millisecond
    // before.
    EXPECT_TRUE(session.isExpired(session.expiresAt));
    EXPECT_FALSE(session.isExpired(session.expiresAt - std::chrono::milliseconds(1)));
}

TEST(KeychainStorage, ItemsCarryServiceAccountAndAccessibility)
{
    FakeKeychain keychain;
    // The slug vono becomes the service com.harbent.vono, and the session key becomes the account
    // harbent_session.
    KeychainStorage storage(keychain, QStringLiteral("vono"), QStringLiteral("group.vono"));
    vono_test::await(storage.setAsync("one", KeychainStorage::Keys::session));
    vono_test::await(storage.setAsync("two", KeychainStorage::Keys::session)); // the second write updates

    const auto items = keychain.items();
    ASSERT_EQ(items.size(), 1u);
    const auto &item = items.front();
    EXPECT_EQ(item.data, QByteArray("two"));
    EXPECT_EQ(item.attributes.service, QStringLiteral("com.harbent.vono"));
    EXPECT_EQ(item.attributes.account, QStringLiteral("harbent_session"));
    EXPECT_EQ(item.attributes.accessGroup, QStringLiteral("group.vono"));
    EXPECT_EQ(item.attributes.accessibility, platform::KeychainAccessibility::AfterFirstUnlockThisDeviceOnly);
    EXPECT_EQ(vono_test::await(storage.getDataAsync(KeychainStorage::Keys::session)), QByteArray("two"));

    const auto ops = keychain.calls();
    // The first write tries an update, finds nothing and adds; the second write only updates. The
    // fourth call comes from the read and is not checked.
    ASSERT_EQ(ops.size(), 4u);
    EXPECT_EQ(ops[0].operation, Op::Update);
    EXPECT_EQ(ops[1].operation, Op::Add);
    EXPECT_EQ(ops[2].operation, Op::Update);
}

TEST(KeychainStorage, ReadsGiveNoneWritesReportDeletesStaySilent)
{
    FakeKeychain keychain;
    KeychainStorage storage(keychain, QStringLiteral("vono"), std::nullopt);

    // A missing item reads as nullopt through both the data read and the JSON read. The plain
    // getAsync instead throws keychainFailure with the keychain's status.
    EXPECT_EQ(vono_test::await(storage.getDataAsync(QStringLiteral("never"))), std::nullopt);
    EXPECT_EQ(vono_test::await(storage.getJSONAsync<StoredSession>(QStringLiteral("never"))), std::nullopt);
    try {
        vono_test::await(storage.getAsync(QStringLiteral("never")));
        ADD_FAILURE() << "a missing item must fail the private read";
    } catch (const HarbentError &error) {
        EXPECT_EQ(error, HarbentError::keychainFailure(-25300));
    }
    // Deleting a missing item does not throw.
    EXPECT_NO_THROW(vono_test::await(storage.deleteDataAsync(QStringLiteral("never"))));

    // An update that fails for another reason than "not found" is reported; no add is tried.
    keychain.failNext(Op::Update, platform::keychain_status::InteractionNotAllowed);
    try {
        vono_test::await(storage.setAsync(sampleSession().encoded(), KeychainStorage::Keys::session));
        ADD_FAILURE() << "a locked keychain must fail the write";
    } catch (const HarbentError &error) {
        EXPECT_EQ(error, HarbentError::keychainFailure(platform::keychain_status::InteractionNotAllowed));
    }
    // Nothing was stored because the failed update ended the write.
    EXPECT_TRUE(keychain.items().empty());

    // An add that fails as a duplicate is reported too.
    keychain.failNext(Op::Add, platform::keychain_status::DuplicateItem);
    EXPECT_THROW(vono_test::await(storage.setAsync("x", QStringLiteral("k"))), HarbentError);

    vono_test::await(storage.setAsync(sampleSession().encoded(), KeychainStorage::Keys::session));
    EXPECT_EQ(vono_test::await(storage.getJSONAsync<StoredSession>(KeychainStorage::Keys::session)), sampleSession());
    // A failed read comes back as nullopt, not as an error, and a failed delete stays silent.
    keychain.failNext(Op::CopyMatching, platform::keychain_status::InteractionNotAllowed);
    EXPECT_EQ(vono_test::await(storage.getJSONAsync<StoredSession>(KeychainStorage::Keys::session)), std::nullopt);
    keychain.failNext(Op::Remove, platform::keychain_status::InternalError);
    EXPECT_NO_THROW(vono_test::await(storage.deleteDataAsync(KeychainStorage::Keys::session)));

    // Stored bytes that do not decode read back as nullopt.
    vono_test::await(storage.setAsync("{not json", KeychainStorage::Keys::session));
    EXPECT_EQ(vono_test::await(storage.getJSONAsync<StoredSession>(KeychainStorage::Keys::session)), std::nullopt);
}

TEST(InMemoryStorage, SameOperationsWithoutKeychain)
{
    // The same rules hold without a keychain, through synchronous calls: a missing or undecodable
    // key gives nullopt, and deleting twice is harmless.
    InMemoryStorage storage;
    EXPECT_EQ(storage.getData(QStringLiteral("k")), std::nullopt);
    storage.setJSON(sampleSession(), QStringLiteral("k"));
    EXPECT_EQ(storage.getJSON<StoredSession>(QStringLiteral("k")), sampleSession());
    storage.setData("garbage", QStringLiteral("k"));
    EXPECT_EQ(storage.getJSON<StoredSession>(QStringLiteral("k")), std::nullopt);
    storage.deleteData(QStringLiteral("k"));
    storage.deleteData(QStringLiteral("k"));
    EXPECT_EQ(storage.getData(QStringLiteral("k")), std::nullopt);
}
