// The "Harbent-Deprecation" header grammar and the dotted-version comparison.
#include "HarbentAccount/HarbentDeprecationParser.h"

#include <gtest/gtest.h>

using namespace harbent;
using Endpoint = HarbentDeprecationNotice::Endpoint;
using Client = HarbentDeprecationNotice::Client;

namespace {

// Expected dates go through the library's own decoder, so they compare with the parser's output in
// the same form.
HarbentDate at(const char *iso)
{
    return HarbentJSON::decodeDate(QString::fromLatin1(iso)).value();
}

const QString Repl = QStringLiteral("https://id.example.test/api/v2/exchange");

} // namespace

TEST(HarbentDeprecationParser, HeaderValuesGiveNoticesInOrder)
{
    // Each comma-separated item becomes one notice in header order; kinds and keys ignore case and
    // spaces around ";" and "=", a repeated key keeps its last value, unknown kinds and client
    // items without min-version are dropped, a reason ends at the next comma, plain dates mean
    // midnight UTC, offsets are turned into UTC, fractional seconds are rejected, and a rejected
    // value leaves its field empty.
    const struct {
        QString header;
        QList<HarbentDeprecationNotice> notices;
    } cases[] = {
        {u"endpoint; replacement=" + Repl + u"; expires=2026-06-30; reason=moved, client; min-version=2.1; current=2.3",
         {Endpoint{QUrl(Repl), at("2026-06-30T00:00:00Z"), QStringLiteral("moved")},
          Client{QStringLiteral("2.1"), QStringLiteral("2.3"), std::nullopt}}},
        {QStringLiteral("CLIENT ; MIN-VERSION = 2.0"), {Client{QStringLiteral("2.0"), std::nullopt, std::nullopt}}},
        {QStringLiteral("client; current=2.0"), {}},
        {QStringLiteral("sunset; date=2026-01-01"), {}},
        {QStringLiteral("endpoint"), {Endpoint{}}},
        {QStringLiteral("client; min-version=1.0; min-version=3.0"), {Client{QStringLiteral("3.0"), std::nullopt, std::nullopt}}},
        {QString(), {}},
        {QStringLiteral(","), {}},
        {QStringLiteral(" , "), {}},
        {QStringLiteral("client; min-version=2.0; reason=old, please update"),
         {Client{QStringLiteral("2.0"), std::nullopt, QStringLiteral("old")}}},
        {QStringLiteral("endpoint; expires=2026-06-30T12:00:00Z"), {Endpoint{std::nullopt, at("2026-06-30T12:00:00Z"), std::nullopt}}},
        {QStringLiteral("endpoint; expires=2026-06-30T14:00:00+02:00"), {Endpoint{std::nullopt, at("2026-06-30T12:00:00Z"), std::nullopt}}},
        {QStringLiteral("endpoint; expires=tomorrow"), {Endpoint{}}},
        {QStringLiteral("endpoint; expires=2026-06-30T12:00:00.250Z"), {Endpoint{}}},
        {QStringLiteral("endpoint; replacement=not a url"), {Endpoint{}}},
        {QStringLiteral("endpoint; replacement=file:///etc/passwd"), {Endpoint{}}},
        {QStringLiteral("endpoint; replacement=javascript:alert(1)"), {Endpoint{}}},
        // "=k=v" is k and v, "k==v" is k and "=v"; a piece whose only "=" ends it is ignored.
        {QStringLiteral("client; =min-version=1.2; reason==x; current="),
         {Client{QStringLiteral("1.2"), std::nullopt, QStringLiteral("=x")}}},
        {QStringLiteral("\tendpoint;reason=Keeps Case\t,;;"), {Endpoint{std::nullopt, std::nullopt, QStringLiteral("Keeps Case")}}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(HarbentDeprecationParser::parse(c.header), c.notices) << c.header.toStdString();
}

TEST(Semver, ComparesDottedParts)
{
    // Missing parts count as zero, anything after "-" in a part is ignored, parts compare as
    // numbers so 10 beats 9, a leading sign is read, and parts that do not parse or do not fit 64
    // bits, such as " 2", count as 0.
    const struct {
        const char *a;
        const char *b;
        int result;
    } cases[] = {
        {"1.2", "1.2.0", 0},
        {"1.10", "1.9", 1},
        {"2.0.0-beta", "2.0.0", 0},
        {"1.2.3-beta", "1.2.1", -1},
        {"", "0.0", 0},
        {"1..2", "1.2", 0},
        {"1.5", "1.6", -1},
        {"+2", "1", 1},
        {"-1", "0", -1},
        {"99999999999999999999", "0", 0}, // does not fit 64 bits: counts as 0
        {"1. 2", "1.0", 0},
    };
    // The result is -1, 0 or 1 for a below, equal to or above b.
    for (const auto &c : cases)
        EXPECT_EQ(Semver::compare(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.result) << c.a << " vs " << c.b;
}
