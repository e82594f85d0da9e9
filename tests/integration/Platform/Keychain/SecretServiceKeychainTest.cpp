// SecretServiceKeychain against gnome-keyring on the private session bus desktop-env starts.
// Every test works under a service named after it, so the tests also hold when one process
// runs them all against one keyring.
#include "Platform/Keychain/SecretServiceKeychain.h"

#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace platform;
namespace status = platform::keychain_status;

namespace {

// Used as the non-default accessibility wherever a test needs two values to compare.
constexpr auto ThisDeviceOnly = KeychainAccessibility::AfterFirstUnlockThisDeviceOnly;

// Each test works under its own service name, so items left by one test never match the queries of
// another.
class SecretServiceKeychainTest : public ::testing::Test {
protected:
    // Builds a query for this test's service; group and accessibility are left unset unless given,
    // which leaves the match wider.
    KeychainQuery query(const QString &account, std::optional<QString> group = std::nullopt,
                        std::optional<KeychainAccessibility> accessibility = std::nullopt) const
    {
        return {m_service, account, std::move(group), accessibility};
    }

    // Reads an item and expects it to be found; if it is not, the test fails and the returned data
    // is empty.
    QByteArray copy(const KeychainQuery &q)
    {
        QByteArray data;
        const auto result = keychain.copyMatching(q, &data);
        EXPECT_EQ(result, status::Success) << keychain.lastErrorMessage().toStdString();
        return data;
    }

    // "test." followed by the running test's name, read when the fixture is built.
    const QString m_service = QStringLiteral("test.")
        + QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The name given here also begins the schema name checked in ItemsAreStoredInTheAgreedFormat.
    SecretServiceKeychain keychain{QStringLiteral("com.vevezidu.vonohost.tests")};
};

TEST_F(SecretServiceKeychainTest, AddCopyUpdateRemoveRoundTrip)
{
    const auto q = query(QStringLiteral("alice"));
    ASSERT_EQ(keychain.add(q, "first"), status::Success)
        << keychain.lastErrorMessage().toStdString();
    EXPECT_EQ(copy(q), "first");

    ASSERT_EQ(keychain.update(q, "second"), status::Success);
    EXPECT_EQ(copy(q), "second");

    ASSERT_EQ(keychain.remove(q), status::Success);
    QByteArray data = "untouched";
    // A miss must leave the output buffer as it was.
    EXPECT_EQ(keychain.copyMatching(q, &data), status::ItemNotFound);
    EXPECT_EQ(data, "untouched");
}

// Update and remove of a missing item report ItemNotFound. A second add for the same account is a
// DuplicateItem even with a different accessibility, and the first value stays.
TEST_F(SecretServiceKeychainTest, MissingItemsAndDuplicatesGiveTheirStatuses)
{
    const auto q = query(QStringLiteral("bob"));
    EXPECT_EQ(keychain.update(q, "x"), status::ItemNotFound);
    EXPECT_EQ(keychain.remove(q), status::ItemNotFound);

    ASSERT_EQ(keychain.add(q, "original"), status::Success);
    EXPECT_EQ(keychain.add(q, "second"), status::DuplicateItem);
    EXPECT_EQ(keychain.add(query(QStringLiteral("bob"), std::nullopt, ThisDeviceOnly), "third"),
              status::DuplicateItem);
    EXPECT_EQ(copy(q), "original");
}

TEST_F(SecretServiceKeychainTest, BinaryDataRoundTripsByteExact)
{
    QByteArray everyByte;
    for (int value = 0; value < 256; ++value)
        everyByte.append(static_cast<char>(value));
    QByteArray large;
    // A varied byte pattern that fills 64 KiB, to carry a secret much larger than the others.
    for (int i = 0; i < 64 * 1024; ++i)
        large.append(static_cast<char>((i * 7919) >> 3));
    const struct {
        const char *what;
        QByteArray data;
    } cases[] = {
        {"empty", QByteArray()},
        {"single NUL", QByteArray(1, '\0')},
        {"NULs inside text", QByteArray("a\0b\0", 4)},
        {"invalid UTF-8", QByteArray("\xff\xfe\xc3\x28\x80")},
        {"every byte value", everyByte},
        {"64 KiB", large},
    };
    int index = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto q = query(QStringLiteral("blob-%1").arg(index++));
        ASSERT_EQ(keychain.add(q, c.data), status::Success)
            << keychain.lastErrorMessage().toStdString();
        EXPECT_EQ(copy(q), c.data);
        // Update goes through a different D-Bus call (SetSecret) than add (CreateItem).
        QByteArray reversed = c.data;
        // Reversed and given a trailing NUL, so the updated value always differs from the one
        // added, even for the empty case and for one that reads the same backwards.
        std::reverse(reversed.begin(), reversed.end());
        reversed.append('\0');
        ASSERT_EQ(keychain.update(q, reversed), status::Success);
        EXPECT_EQ(copy(q), reversed);
    }
}

TEST_F(SecretServiceKeychainTest, Pkcs8PrivateKeyRoundTrips)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    ASSERT_TRUE(key);
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        EVP_PKEY2PKCS8(key.get()), PKCS8_PRIV_KEY_INFO_free);
    ASSERT_TRUE(info);
    // The first call, with a null output, only returns the encoded length, which sizes the buffer.
    QByteArray der(i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr), '\0');
    // The second call writes into the buffer and advances out; its return must equal the length
    // found before.
    auto *out = reinterpret_cast<unsigned char *>(der.data());
    ASSERT_EQ(i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out), der.size());

    const auto q = query(QStringLiteral("signing-key"), std::nullopt, ThisDeviceOnly);
    ASSERT_EQ(keychain.add(q, der), status::Success);
    const QByteArray stored = copy(q);
    ASSERT_EQ(stored, der);

    const auto *in = reinterpret_cast<const unsigned char *>(stored.constData());
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> decoded(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &in, stored.size()), PKCS8_PRIV_KEY_INFO_free);
    ASSERT_TRUE(decoded);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> restored(EVP_PKCS82PKEY(decoded.get()),
                                                                 EVP_PKEY_free);
    ASSERT_TRUE(restored);
    // EVP_PKEY_eq returns 1 when the restored key is the same key as the generated one.
    EXPECT_EQ(EVP_PKEY_eq(key.get(), restored.get()), 1);
}

TEST_F(SecretServiceKeychainTest, AccessGroupAndAccessibilityNarrowTheMatch)
{
    const QString account = QStringLiteral("carol");
    const QString group = QStringLiteral("TEAM.shared");
    ASSERT_EQ(keychain.add(query(account), "plain"), status::Success);
    ASSERT_EQ(keychain.add(query(account, group, ThisDeviceOnly), "grouped"), status::Success);

    // Without narrowing, both items match and the one added first is returned.
    EXPECT_EQ(copy(query(account)), "plain") << "the oldest match answers";
    EXPECT_EQ(copy(query(account, group)), "grouped");
    // The Default accessibility matches only the plain item, and ThisDeviceOnly matches only the
    // grouped one.
    EXPECT_EQ(copy(query(account, std::nullopt, KeychainAccessibility::Default)), "plain");
    EXPECT_EQ(copy(query(account, std::nullopt, ThisDeviceOnly)), "grouped");
    QByteArray data;
    EXPECT_EQ(keychain.copyMatching(query(account, QStringLiteral("TEAM.other")), &data),
              status::ItemNotFound);
    // The grouped item was stored with ThisDeviceOnly, so asking for its group with Default finds
    // nothing.
    EXPECT_EQ(keychain.copyMatching(query(account, group, KeychainAccessibility::Default), &data),
              status::ItemNotFound);

    // A group of its own is no duplicate; the same group is, whatever the accessibility.
    EXPECT_EQ(keychain.add(query(account, QStringLiteral("TEAM.other"), ThisDeviceOnly), "other"),
              status::Success);
    // Same account and same group give a duplicate even though this query leaves accessibility
    // unset.
    EXPECT_EQ(keychain.add(query(account, group), "again"), status::DuplicateItem);

    EXPECT_EQ(keychain.update(query(account, group), "grouped 2"), status::Success);
    // Updating the grouped item leaves the plain one untouched.
    EXPECT_EQ(copy(query(account, std::nullopt, KeychainAccessibility::Default)), "plain");
    EXPECT_EQ(keychain.remove(query(account, group)), status::Success);
    EXPECT_EQ(keychain.copyMatching(query(account, group), &data), status::ItemNotFound);
    EXPECT_EQ(copy(query(account, std::nullopt, KeychainAccessibility::Default)), "plain");

    // Without narrowing, remove takes every item of the account.
    EXPECT_EQ(keychain.remove(query(account)), status::Success);
    EXPECT_EQ(keychain.copyMatching(query(account, QStringLiteral("TEAM.other")), &data),
              status::ItemNotFound);
}

TEST_F(SecretServiceKeychainTest, ServicesWithTheSameAccountStayApart)
{
    // Two services that share an account, to show that update and remove on one leave the other
    // alone.
    const KeychainQuery first{m_service + QStringLiteral(".a"), QStringLiteral("dave"), {}, {}};
    const KeychainQuery second{m_service + QStringLiteral(".b"), QStringLiteral("dave"), {}, {}};
    ASSERT_EQ(keychain.add(first, "a"), status::Success);
    ASSERT_EQ(keychain.add(second, "b"), status::Success);

    ASSERT_EQ(keychain.update(first, "a2"), status::Success);
    EXPECT_EQ(copy(second), "b");
    ASSERT_EQ(keychain.remove(first), status::Success);
    EXPECT_EQ(copy(second), "b");
    QByteArray data;
    EXPECT_EQ(keychain.copyMatching(first, &data), status::ItemNotFound);
}

// What other programs (keyring managers, later versions of this one) see: our schema, the
// attributes and the label, in the login collection.
TEST_F(SecretServiceKeychainTest, ItemsAreStoredInTheAgreedFormat)
{
    // A two-byte secret that starts with a NUL.
    ASSERT_EQ(keychain.add(query(QStringLiteral("erin")), QByteArray("\0x", 2)), status::Success);
    ASSERT_EQ(keychain.add(query(QStringLiteral("frank"), QStringLiteral("grp"), ThisDeviceOnly),
                           "y"),
              status::Success);

    // The label is the service followed by the account in parentheses; accessibility is stored as
    // text, and access-group only when one was given.
    const struct {
        const char *account;
        const char *label;
        const char *accessGroup;
        const char *accessibility;
    } expected[] = {
        {"erin", " (erin)", nullptr, "default"},
        {"frank", " (frank)", "grp", "after-first-unlock-this-device-only"},
    };
    for (const auto &e : expected) {
        SCOPED_TRACE(e.account);
        // The table has no destroy functions, so it owns neither keys nor values; service must
        // stay alive until the search is done.
        GHashTable *search = g_hash_table_new(g_str_hash, g_str_equal);
        const QByteArray service = m_service.toUtf8();
        g_hash_table_insert(search, const_cast<char *>("service"),
                            const_cast<char *>(service.constData()));
        g_hash_table_insert(search, const_cast<char *>("account"),
                            const_cast<char *>(e.account));
        GError *error = nullptr;
        // SECRET_SEARCH_ALL asks for every matching item and not only the first, so the count
        // check below can catch a duplicate.
        GList *found = secret_service_search_sync(
            nullptr, nullptr, search,
            SECRET_SEARCH_ALL,
            nullptr, &error);
        g_hash_table_unref(search);
        ASSERT_EQ(error, nullptr) << error->message;
        // Exactly one item per account is expected.
        ASSERT_EQ(g_list_length(found), 1u);
        auto *item = static_cast<SecretItem *>(found->data);

        // The item must sit in the login collection.
        EXPECT_TRUE(g_str_has_prefix(g_dbus_proxy_get_object_path(
                                         reinterpret_cast<GDBusProxy *>(item)),
                                     "/org/freedesktop/secrets/collection/login/"));
        gchar *label = secret_item_get_label(item);
        EXPECT_EQ(QString::fromUtf8(label).toStdString(),
                  QString(m_service + QString::fromUtf8(e.label)).toStdString());
        g_free(label);

        GHashTable *attributes = secret_item_get_attributes(item);
        const auto attribute = [&](const char *name) {
            return static_cast<const char *>(g_hash_table_lookup(attributes, name));
        };
        EXPECT_STREQ(attribute("xdg:schema"), "com.vevezidu.vonohost.tests.GenericPassword");
        EXPECT_STREQ(attribute("accessibility"), e.accessibility);
        EXPECT_STREQ(attribute("access-group"), e.accessGroup);
        // The schema, service, account and accessibility attributes make four; access-group makes
        // a fifth. Any other attribute would change the count.
        EXPECT_EQ(g_hash_table_size(attributes), e.accessGroup ? 5u : 4u);
        g_hash_table_unref(attributes);

        // The content type is not checked: gnome-keyring keeps none and reports "text/plain"
        // for every secret. The bytes are what counts (BinaryDataRoundTripsByteExact).
        g_list_free_full(found, g_object_unref);
    }
}

} // namespace
