#include "Platform/Update/Appcast.h"
#include "Platform/Update/UpdateInstaller.h"
#include "Platform/Update/Updater.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {

const QByteArray Signature = QByteArray(64, '\x5a').toBase64();
constexpr qint64 MaxArchive = 1000;
// The feeds below are the product's: its namespace.
const QString FeedNamespace = QStringLiteral("urn:vono:update:1");

QByteArray feed(const QByteArray &items)
{
    return R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:vono="urn:vono:update:1"><channel><title>Updates</title>)"
           + items + "</channel></rss>";
}

QByteArray item(const QByteArray &version, const QByteArray &enclosureAttributes)
{
    return "<item><title>Version " + version + "</title><vono:version>" + version
           + "</vono:version><enclosure " + enclosureAttributes + "/></item>";
}

QByteArray goodEnclosure(const QByteArray &url = "https://u.example/a.tar.gz")
{
    return "url=\"" + url + "\" length=\"123\" type=\"application/gzip\" vono:signature=\""
           + Signature + "\"";
}

} // namespace

TEST(Appcast, ReadsEveryItem)
{
    const auto items = parseAppcast(
        feed(item("1.2", goodEnclosure()) + item(" 2.0 ", goodEnclosure("http://127.0.0.1:8/b.tar.gz"))),
        MaxArchive, FeedNamespace);
    ASSERT_TRUE(items) << items.error().description.toStdString();
    ASSERT_EQ(items->size(), 2);
    EXPECT_EQ(items->at(0),
              (AppcastItem{QStringLiteral("1.2"), QUrl(QStringLiteral("https://u.example/a.tar.gz")), 123,
                           QByteArray(64, '\x5a')}));
    EXPECT_EQ(items->at(1).version, QStringLiteral("2.0"));
    EXPECT_EQ(items->at(1).url.port(), 8);

    const auto empty = parseAppcast(feed(""), MaxArchive, FeedNamespace);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isEmpty());
}

TEST(Appcast, RefusesWhatIsNotACompleteFeed)
{
    const QByteArray sig = "vono:signature=\"" + Signature + "\"";
    const QByteArray huge = feed(QByteArray(MaxAppcastBytes, ' '));
    QByteArray manyItems;
    for (int i = 0; i <= MaxAppcastItems; ++i)
        manyItems += item("1." + QByteArray::number(i), goodEnclosure());
    struct Case { const char *what; QByteArray document; };
    const Case cases[] = {
        {"not XML", "this is not a feed"},
        {"truncated", feed(item("2.0", goodEnclosure())).chopped(10)},
        {"another root", "<feed><item/></feed>"},
        {"empty", ""},
        {"a document type", "<!DOCTYPE rss [<!ENTITY a \"aaaa\">]>" + feed(item("2.0", goodEnclosure()))},
        {"no version", feed("<item><enclosure " + goodEnclosure() + "/></item>")},
        {"version outside our namespace", feed("<item><version>2.0</version><enclosure " + goodEnclosure() + "/></item>")},
        {"empty version", feed(item(" ", goodEnclosure()))},
        {"no enclosure", feed("<item><vono:version>2.0</vono:version></item>")},
        {"no url", feed(item("2.0", "length=\"1\" " + sig))},
        {"relative url", feed(item("2.0", "url=\"a.tar.gz\" length=\"1\" " + sig))},
        {"file url", feed(item("2.0", "url=\"file:///etc/passwd\" length=\"1\" " + sig))},
        {"no length", feed(item("2.0", "url=\"https://u.example/a\" " + sig))},
        {"length not a number", feed(item("2.0", "url=\"https://u.example/a\" length=\"12k\" " + sig))},
        {"zero length", feed(item("2.0", "url=\"https://u.example/a\" length=\"0\" " + sig))},
        {"archive above the limit", feed(item("2.0", "url=\"https://u.example/a\" length=\"1001\" " + sig))},
        {"no signature", feed(item("2.0", "url=\"https://u.example/a\" length=\"1\""))},
        {"signature not base64", feed(item("2.0", "url=\"https://u.example/a\" length=\"1\" vono:signature=\"#!\""))},
        {"signature too short", feed(item("2.0", "url=\"https://u.example/a\" length=\"1\" vono:signature=\""
                                                   + QByteArray(63, 'a').toBase64() + "\""))},
        {"nested items", feed("<item>" + item("2.0", goodEnclosure()) + "</item>")},
        {"huge feed", huge},
        {"too many items", feed(manyItems)},
    };
    for (const Case &c : cases) {
        const auto result = parseAppcast(c.document, MaxArchive, FeedNamespace);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().domain, QString::fromLatin1(UpdateErrorDomain)) << c.what;
        EXPECT_EQ(result.error().code, update_error::InvalidFeed) << c.what;
    }
}

TEST(Appcast, OffersTheNewestVersionAboveTheCurrentOne)
{
    EXPECT_LT(compareVersions(QStringLiteral("1.9"), QStringLiteral("1.10")), 0);
    EXPECT_EQ(compareVersions(QStringLiteral("2"), QStringLiteral("2.0.0")), 0);
    EXPECT_GT(compareVersions(QStringLiteral("2.0.1"), QStringLiteral("2.0")), 0);
    EXPECT_LT(compareVersions(QStringLiteral("1.0b"), QStringLiteral("1.0c")), 0);

    const auto at = [](const char *version) {
        return AppcastItem{QString::fromLatin1(version), QUrl(QStringLiteral("https://u.example/a")), 1, {}};
    };
    const QList<AppcastItem> items{at("1.2"), at("1.10"), at("1.9"), at("0.9")};
    struct Case { const char *current; std::optional<QString> offered; };
    const Case cases[] = {
        {"1.0", QStringLiteral("1.10")},
        {"1.9.5", QStringLiteral("1.10")},
        {"1.10", std::nullopt},
        {"3.0", std::nullopt},
    };
    for (const Case &c : cases) {
        const auto newest = newestUpdate(items, QString::fromLatin1(c.current));
        EXPECT_EQ(newest ? std::optional(newest->version) : std::nullopt, c.offered) << c.current;
    }
    EXPECT_FALSE(newestUpdate({}, QStringLiteral("1.0")));
}

TEST(Appcast, ArchiveEntriesMustStayInsideTheirFolder)
{
    struct Case { const char *name; bool safe; };
    const Case cases[] = {
        {"bin/app", true},           {"./bin/app", true},        {"bin/", true},
        {"a..b/c", true},            {"..", false},              {"../app", false},
        {"bin/../../app", false},    {"bin/..", false},          {"/etc/passwd", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isSafeArchiveEntry(QString::fromLatin1(c.name)), c.safe) << c.name;
}
