// The matching rules every Keychain shares (KeychainItemAttributes), exercised through the
// fake, and the fake's own scripting. The same rules run against gnome-keyring in
// tests/integration/Platform/Keychain.
#include "Platform/Keychain/FakeKeychain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>

using namespace platform;
namespace status = platform::keychain_status;
using Operation = FakeKeychain::Operation;

namespace {

// Shorthands for the two accessibility values the fixture and cases use.
constexpr auto Default = KeychainAccessibility::Default;
constexpr auto ThisDeviceOnly = KeychainAccessibility::AfterFirstUnlockThisDeviceOnly;

// Builds a query. A group or accessibility left as nullopt puts no condition on that attribute
// when matching, while add stores a missing accessibility as Default.
KeychainQuery query(const char *service, const char *account,
                    std::optional<QString> group = std::nullopt,
                    std::optional<KeychainAccessibility> accessibility = std::nullopt)
{
    return {QString::fromUtf8(service), QString::fromUtf8(account), std::move(group),
            accessibility};
}

// Items named by their data, created in this order: "plain" and "grouped" share service and
// account and differ in access group and accessibility.
void addFixture(FakeKeychain &keychain)
{
    ASSERT_EQ(keychain.add(query("svc", "acct"), "plain"), status::Success);
    ASSERT_EQ(keychain.add(query("svc", "acct", QStringLiteral("team.g1"), ThisDeviceOnly),
                           "grouped"),
              status::Success);
    ASSERT_EQ(keychain.add(query("svc", "other"), "other-account"), status::Success);
    ASSERT_EQ(keychain.add(query("other", "acct"), "other-service"), status::Success);
}

// Collects the data of every stored item. Tests compare these sets instead of item lists, which
// works because each item's data is unique.
std::set<QByteArray> storedData(const FakeKeychain &keychain)
{
    std::set<QByteArray> data;
    for (const auto &item : keychain.items())
        data.insert(item.data);
    return data;
}

} // namespace

// Which items a query reaches, seen through remove (every match goes) and copyMatching (the
// oldest match answers).
TEST(KeychainMatching, QueriesReachExactlyTheirItems)
{
    struct Case {
        const char *what;
        KeychainQuery query;
        std::set<QByteArray> matched;
        QByteArray first;
    };
    // In the fixture, "plain" is older than "grouped", so a query reaching both copies "plain".
    const Case cases[] = {
        {"no group or accessibility: every group and accessibility", query("svc", "acct"),
         {"plain", "grouped"}, "plain"},
        {"group narrows", query("svc", "acct", QStringLiteral("team.g1")), {"grouped"}, "grouped"},
        {"unknown group", query("svc", "acct", QStringLiteral("team.g2")), {}, {}},
        {"accessibility narrows to Default", query("svc", "acct", std::nullopt, Default),
         {"plain"}, "plain"},
        {"accessibility narrows to this-device-only",
         query("svc", "acct", std::nullopt, ThisDeviceOnly), {"grouped"}, "grouped"},
        {"group and accessibility must both hold",
         query("svc", "acct", QStringLiteral("team.g1"), Default), {}, {}},
        {"account keeps items apart", query("svc", "other"), {"other-account"}, "other-account"},
        {"service keeps items apart", query("other", "acct"), {"other-service"}, "other-service"},
        {"service is case-sensitive", query("SVC", "acct"), {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeKeychain keychain;
        addFixture(keychain);
        const auto before = storedData(keychain);

        // A sentinel value shows that copyMatching leaves the output alone when nothing matches.
        QByteArray copied = "untouched";
        EXPECT_EQ(keychain.copyMatching(c.query, &copied),
                  c.matched.empty() ? status::ItemNotFound : status::Success);
        EXPECT_EQ(copied, c.matched.empty() ? QByteArray("untouched") : c.first);

        // remove runs on the same keychain after copyMatching, so the copy must not have changed
        // what is stored.
        EXPECT_EQ(keychain.remove(c.query),
                  c.matched.empty() ? status::ItemNotFound : status::Success);
        std::set<QByteArray> removed;
        const auto after = storedData(keychain);
        // set_difference needs sorted ranges, which std::set provides. The result is the data of
        // the items remove deleted.
        std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                            std::inserter(removed, removed.end()));
        EXPECT_EQ(removed, c.matched);
    }
}

// add() refuses a second item in the same service, account and access group, whatever the
// accessibility; an absent group is a group of its own.
TEST(KeychainMatching, AddRefusesOnlyTheSameServiceAccountAndGroup)
{
    struct Case {
        const char *what;
        KeychainQuery query;
        KeychainStatus expected;
    };
    // Both stored items are "svc"/"acct": one ungrouped with Default, one in team.g1 with
    // this-device-only. A query that hits either one's service, account and group is refused.
    const Case cases[] = {
        {"same, no group", query("svc", "acct"), status::DuplicateItem},
        {"same, other accessibility", query("svc", "acct", std::nullopt, ThisDeviceOnly),
         status::DuplicateItem},
        {"same group", query("svc", "acct", QStringLiteral("team.g1"), Default),
         status::DuplicateItem},
        {"another group", query("svc", "acct", QStringLiteral("team.g2")), status::Success},
        {"another account", query("svc", "new"), status::Success},
        {"another service", query("new", "acct"), status::Success},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeKeychain keychain;
        ASSERT_EQ(keychain.add(query("svc", "acct"), "plain"), status::Success);
        ASSERT_EQ(keychain.add(query("svc", "acct", QStringLiteral("team.g1"), ThisDeviceOnly),
                               "grouped"),
                  status::Success);
        EXPECT_EQ(keychain.add(c.query, "new"), c.expected);
        // A refused add must leave the two items as they were; a successful one adds a third.
        EXPECT_EQ(keychain.items().size(), c.expected == status::Success ? 3u : 2u);
    }
}

TEST(KeychainMatching, GroupOnlyItemDoesNotBlockAnUngroupedOne)
{
    // The grouped item is added first here, the reverse of the fixture order, and still does not
    // block the ungrouped one.
    FakeKeychain keychain;
    ASSERT_EQ(keychain.add(query("svc", "acct", QStringLiteral("team.g1")), "grouped"),
              status::Success);
    EXPECT_EQ(keychain.add(query("svc", "acct"), "plain"), status::Success);
}

TEST(KeychainMatching, AddStoresQueryAttributesWithDefaultAccessibilityAndLabel)
{
    FakeKeychain keychain;
    ASSERT_EQ(keychain.add(query("svc", "acct"), "a"), status::Success);
    ASSERT_EQ(keychain.add(query("svc", "b", QStringLiteral("g"), ThisDeviceOnly), "b"),
              status::Success);

    // The indexing relies on items() keeping insertion order.
    const auto items = keychain.items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].attributes,
              (KeychainItemAttributes{QStringLiteral("svc"), QStringLiteral("acct"), std::nullopt,
                                      Default}));
    // The label is built as service followed by the account in parentheses.
    EXPECT_EQ(items[0].label, QStringLiteral("svc (acct)"));
    EXPECT_EQ(items[1].attributes,
              (KeychainItemAttributes{QStringLiteral("svc"), QStringLiteral("b"),
                                      QStringLiteral("g"), ThisDeviceOnly}));
}

TEST(KeychainMatching, UpdateReplacesEveryMatchAndNothingElse)
{
    FakeKeychain keychain;
    addFixture(keychain);

    // A query with no group or accessibility reaches both "plain" and "grouped", so both now hold
    // "new" and the data set shrinks to three entries.
    EXPECT_EQ(keychain.update(query("svc", "acct"), "new"), status::Success);
    EXPECT_EQ(storedData(keychain),
              (std::set<QByteArray>{"new", "other-account", "other-service"}));

    // An update with no match returns ItemNotFound and changes nothing.
    EXPECT_EQ(keychain.update(query("svc", "missing"), "x"), status::ItemNotFound);
    EXPECT_EQ(storedData(keychain),
              (std::set<QByteArray>{"new", "other-account", "other-service"}));
}

// An item whose accessibility a newer version wrote is still reachable, but never by a query
// that names an accessibility.
TEST(KeychainMatching, UnknownAccessibilityMatchesOnlyQueriesWithoutOne)
{
    FakeKeychain keychain;
    // insertItem stores an item directly, here with no accessibility at all, which add cannot
    // produce because it fills in Default.
    keychain.insertItem({{QStringLiteral("svc"), QStringLiteral("acct"), std::nullopt,
                          std::nullopt},
                         QStringLiteral("svc (acct)"),
                         "future"});
    QByteArray data;
    EXPECT_EQ(keychain.copyMatching(query("svc", "acct", std::nullopt, Default), &data),
              status::ItemNotFound);
    EXPECT_EQ(keychain.copyMatching(query("svc", "acct"), &data), status::Success);
    EXPECT_EQ(data, "future");
}

TEST(KeychainMatching, UnusableQueriesAreParamErrorsForEveryOperation)
{
    // The cases are an empty service, an empty account, a present but null group string, and an
    // account with an embedded NUL character.
    const KeychainQuery unusable[] = {
        query("", "acct"),
        query("svc", ""),
        query("svc", "acct", QString()),
        {QStringLiteral("svc"), QStringLiteral("ac") + QChar(u'\0') + QStringLiteral("ct"),
         std::nullopt, std::nullopt},
    };
    FakeKeychain keychain;
    for (const auto &q : unusable) {
        SCOPED_TRACE(q.service.toStdString() + "/" + q.account.toStdString());
        QByteArray data;
        EXPECT_EQ(keychain.add(q, "x"), status::Param);
        EXPECT_EQ(keychain.update(q, "x"), status::Param);
        EXPECT_EQ(keychain.copyMatching(q, &data), status::Param);
        EXPECT_EQ(keychain.remove(q), status::Param);
    }
    // None of the refused adds stored anything.
    EXPECT_TRUE(keychain.items().empty());
    // A null output pointer is refused even for a well-formed query.
    EXPECT_EQ(keychain.copyMatching(query("svc", "acct"), nullptr), status::Param);
}

TEST(FakeKeychain, FailNextFailsOneCallWithoutSideEffects)
{
    FakeKeychain keychain;
    ASSERT_EQ(keychain.add(query("svc", "acct"), "old"), status::Success);
    // Arms a single failure for Update only.
    keychain.failNext(Operation::Update, status::InteractionNotAllowed);

    EXPECT_EQ(keychain.update(query("svc", "acct"), "new"), status::InteractionNotAllowed);
    // The failed update left the stored data as it was.
    EXPECT_EQ(keychain.items().at(0).data, "old");
    EXPECT_EQ(keychain.update(query("svc", "acct"), "new"), status::Success);
    EXPECT_EQ(keychain.items().at(0).data, "new");
}

TEST(FakeKeychain, FailAlwaysHoldsUntilClearedAndAffectsOnlyItsOperation)
{
    FakeKeychain keychain;
    keychain.failAlways(Operation::Add, status::NotAvailable);
    // failNext takes precedence over failAlways for the next Add; after that, failAlways answers
    // every later Add.
    keychain.failNext(Operation::Add, status::Decode);

    EXPECT_EQ(keychain.add(query("svc", "acct"), "x"), status::Decode);
    EXPECT_EQ(keychain.add(query("svc", "acct"), "x"), status::NotAvailable);
    EXPECT_EQ(keychain.add(query("svc", "acct"), "x"), status::NotAvailable);
    QByteArray data;
    // copyMatching is unaffected by the Add failures. It finds nothing because no add stored an
    // item.
    EXPECT_EQ(keychain.copyMatching(query("svc", "acct"), &data), status::ItemNotFound);
    EXPECT_TRUE(keychain.items().empty());

    // clearFailures also lifts failAlways.
    keychain.clearFailures();
    EXPECT_EQ(keychain.add(query("svc", "acct"), "x"), status::Success);
}

TEST(FakeKeychain, RecordsEveryCallWithItsDataAndStatus)
{
    FakeKeychain keychain;
    keychain.failNext(Operation::Remove, status::InternalError);
    QByteArray data;
    keychain.add(query("svc", "acct", QStringLiteral("g")), "secret");
    // An ungrouped query reaches the grouped item, so the copy succeeds and its call records the
    // data it returned.
    keychain.copyMatching(query("svc", "acct"), &data);
    keychain.update(query("svc", "nobody"), "unused");
    // This call fails through failNext, so the item survives and the count at the end stays 1.
    keychain.remove(query("svc", "acct"));

    // calls() lists every operation in call order, failures included, with the status each
    // returned.
    const auto calls = keychain.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].operation, Operation::Add);
    EXPECT_EQ(calls[0].query, query("svc", "acct", QStringLiteral("g")));
    EXPECT_EQ(calls[0].data, "secret");
    EXPECT_EQ(calls[0].status, status::Success);
    EXPECT_EQ(calls[1].operation, Operation::CopyMatching);
    EXPECT_EQ(calls[1].data, "secret");
    EXPECT_EQ(calls[2].operation, Operation::Update);
    EXPECT_EQ(calls[2].data, "unused");
    EXPECT_EQ(calls[2].status, status::ItemNotFound);
    EXPECT_EQ(calls[3].operation, Operation::Remove);
    EXPECT_EQ(calls[3].status, status::InternalError);
    EXPECT_EQ(keychain.items().size(), 1u);
}
