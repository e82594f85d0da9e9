// Value types: error texts, JSON dates, the account and session-response records.
#include "HarbentAccount/HarbentAccount.h"
#include "HarbentAccount/HarbentConfig.h"
#include "HarbentAccount/HarbentError.h"
#include "HarbentAccount/HarbentJSON.h"
#include "HarbentAccount/HqsResponse.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>
#include <gtest/gtest.h>

#include <vector>

using namespace harbent;
using namespace std::chrono;

TEST(HarbentError, DescriptionsAreTheFixedTexts)
{
    // Each error is paired with the exact text it must produce.
    const struct {
        HarbentError error;
        QString text;
    } cases[] = {
        {HarbentError::serverError(500), QStringLiteral("Server error (500).")},
        {HarbentError::serverError(500, QStringLiteral("rate_limited")),
         QString::fromUtf8("Server error (500 \u2014 rate_limited).")},
        {HarbentError::malformedResponse(), QStringLiteral("Couldn't read the server response.")},
        {HarbentError::malformedResponse(QStringLiteral("HqsResponse")),
         QStringLiteral("Couldn't read the server response (HqsResponse).")},
        {HarbentError::authorizationFailed(QStringLiteral("empty_response")),
         QStringLiteral("Sign-in failed: empty_response")},
        {HarbentError::keychainFailure(-25300), QStringLiteral("Couldn't read your stored sign-in (-25300).")},
        {HarbentError::clientKilled(QUrl(QStringLiteral("https://example.test/new"))),
         QStringLiteral("This version is no longer supported. Please update.")},
        {HarbentError::requiresUpgrade(QStringLiteral("2.1")), QStringLiteral("Please update to version 2.1 or later.")},
        {HarbentError::dpopUnavailable(QStringLiteral("sign_failed")),
         QStringLiteral("Device security key unavailable: sign_failed")},
        {HarbentError::notSignedIn(), QStringLiteral("Sign in to continue.")},
        {HarbentError::sessionExpired(), QStringLiteral("Your session expired. Please sign in again.")},
        {HarbentError::networkUnavailable(), QStringLiteral("Can't reach the network. Try again.")},
        {HarbentError::authorizationCancelled(), QStringLiteral("Sign-in was cancelled.")},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.error.errorDescription(), c.text);
        // what() gives the same text as UTF-8 bytes.
        EXPECT_EQ(QString::fromUtf8(c.error.what()), c.text);
    }
}

TEST(HarbentError, EqualityComparesCaseAndPayload)
{
    EXPECT_EQ(HarbentError::serverError(500), HarbentError::serverError(500));
    // The presence of the optional detail counts in equality, not just the status code.
    EXPECT_NE(HarbentError::serverError(500), HarbentError::serverError(500, QStringLiteral("x")));
    EXPECT_NE(HarbentError::serverError(500), HarbentError::serverError(502));
    // The same payload under different error kinds compares unequal.
    EXPECT_NE(HarbentError::authorizationFailed(QStringLiteral("a")), HarbentError::dpopUnavailable(QStringLiteral("a")));
    EXPECT_NE(HarbentError::clientKilled(), HarbentError::clientKilled(QUrl(QStringLiteral("https://a.test"))));
}

TEST(HarbentJSON, DatesReadWithOrWithoutFractionAndWriteThreeDigitsInUtc)
{
    const auto whole = HarbentJSON::decodeDate(QStringLiteral("2024-05-01T12:00:00Z"));
    const auto fraction = HarbentJSON::decodeDate(QStringLiteral("2024-05-01T12:00:00.123Z"));
    ASSERT_TRUE(whole);
    ASSERT_TRUE(fraction);
    // The fraction is kept at millisecond precision: 123 ms after the whole-second date.
    EXPECT_EQ(*fraction - *whole, milliseconds(123));
    // Output always has three fraction digits and a Z, even when the input had no fraction.
    EXPECT_EQ(HarbentJSON::encodeDate(*whole), QStringLiteral("2024-05-01T12:00:00.000Z"));
    EXPECT_EQ(HarbentJSON::encodeDate(*fraction), QStringLiteral("2024-05-01T12:00:00.123Z"));

    const auto offset = HarbentJSON::decodeDate(QStringLiteral("2024-05-01T14:00:00+02:00"));
    ASSERT_TRUE(offset);
    // A +02:00 offset two hours later is the same instant as the Z form.
    EXPECT_EQ(*offset, *whole);

    // Rejected inputs: date only, no zone, month 13, day 30 in February, a space instead of T, a
    // dot with no digits, a trailing newline, empty text, and a plain word.
    for (const char *bad : {"2024-05-01", "2024-05-01T12:00:00", "2024-13-01T12:00:00Z", "2024-02-30T12:00:00Z",
                            "2024-05-01 12:00:00Z", "2024-05-01T12:00:00.Z", "2024-05-01T12:00:00Z\n", "", "tomorrow"}) {
        const auto date = HarbentJSON::decodeDate(QString::fromLatin1(bad));
        ASSERT_FALSE(date) << bad;
        // The error text is a fixed prefix followed by the input exactly as given.
        EXPECT_EQ(date.error(), u"Bad ISO 8601 date: " + QString::fromLatin1(bad));
    }
}

TEST(HarbentJSON, DatesAreReadOnlyWhenTheyCanBeWrittenBack)
{
    // A zone offset moves the instant across the ends of four-digit years; what is accepted
    // must come back from its own written form (a stored session is read with this reader).
    struct Case {
        const char *text;
        const char *written; // null: refused
    };
    // For example, a negative offset of 11:59 applied at 23:59:23 on the last day of year 9999
    // lands in year 10000, so it is refused. A negative offset of 11:59 at 12:00:59.999 the same
    // day lands at 23:59:59.999, still in year 9999, so it is accepted.
    const Case cases[] = {
        {"9999-12-31T23:59:23-11:59", nullptr},
        {"9999-12-31T23:59:59.999-00:01", nullptr},
        {"9999-12-31T12:01:00-12:00", nullptr},
        {"0001-01-01T00:00:00+00:01", nullptr},
        {"0001-01-01T11:58:00.000+11:59", nullptr},
        {"0000-12-31T23:59:59Z", nullptr},
        {"9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59.999Z"},
        {"9999-12-31T12:00:59.999-11:59", "9999-12-31T23:59:59.999Z"},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z"},
        {"0001-01-01T23:59:00+23:59", "0001-01-01T00:00:00.000Z"},
    };
    for (const Case &c : cases) {
        const QString text = QString::fromLatin1(c.text);
        const auto date = HarbentJSON::decodeDate(text);
        if (!c.written) {
            // If a case is wrongly accepted, the message shows what it was read as.
            ASSERT_FALSE(date) << c.text << " read as " << HarbentJSON::encodeDate(*date).toStdString();
            EXPECT_EQ(date.error(), u"Bad ISO 8601 date: " + text);
            continue;
        }
        ASSERT_TRUE(date) << c.text;
        const QString written = HarbentJSON::encodeDate(*date);
        EXPECT_EQ(written, QString::fromLatin1(c.written)) << c.text;
        // Every accepted date must decode again from its own written form to the same instant.
        const auto again = HarbentJSON::decodeDate(written);
        ASSERT_TRUE(again) << c.text;
        EXPECT_EQ(*again, *date) << c.text;
    }
}

TEST(HarbentAccount, ProvidersNoneDiffersFromEmpty)
{
    const HarbentAccount bare{HarbentAccountID{QStringLiteral("ha_1")}, QStringLiteral("a@b.test"), std::nullopt};
    // An absent provider list isn't written at all.
    EXPECT_FALSE(bare.toJson().contains(QStringLiteral("providers")));

    const auto decoded = HarbentAccount::fromJson(bare.toJson());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bare);

    QJsonObject withEmpty = bare.toJson();
    withEmpty.insert(QStringLiteral("providers"), QJsonArray());
    const auto empty = HarbentAccount::fromJson(withEmpty);
    ASSERT_TRUE(empty);
    ASSERT_TRUE(empty->providers);
    EXPECT_TRUE(empty->providers->isEmpty());
    // An empty array decodes as a present but empty list, which is unequal to an absent one.
    EXPECT_NE(*empty, bare);

    QJsonObject all = bare.toJson();
    all.insert(QStringLiteral("providers"),
               QJsonArray{QStringLiteral("password"), QStringLiteral("email-link"), QStringLiteral("google.com"),
                          QStringLiteral("apple.com"), QStringLiteral("passkey")});
    const auto five = HarbentAccount::fromJson(all);
    ASSERT_TRUE(five);
    EXPECT_EQ(five->providers->size(), 5);
    // All five known provider strings survive a decode and encode unchanged.
    EXPECT_EQ(five->toJson(), all);

    QJsonObject unknown = bare.toJson();
    unknown.insert(QStringLiteral("providers"), QJsonArray{QStringLiteral("password"), QStringLiteral("myspace")});
    // One unknown provider makes the whole account fail to decode.
    EXPECT_FALSE(HarbentAccount::fromJson(unknown));
    QJsonObject numeric = bare.toJson();
    numeric.insert(QStringLiteral("harbent_account_id"), 7);
    // A numeric id fails to decode; it is not turned into text.
    EXPECT_FALSE(HarbentAccount::fromJson(numeric));
}

TEST(HarbentAccountID, WellFormedIsHaPrefixedLowerCaseV7Uuid)
{
    // Well-formed means the ha_ prefix, lower-case hex, version digit 7, a variant digit from 8 to
    // b, and nothing after the UUID.
    const struct {
        const char *raw;
        bool wellFormed;
    } cases[] = {
        {"ha_01890a5d-ac96-774b-bcce-b302099a8057", true},
        {"ha_01890A5D-AC96-774B-BCCE-B302099A8057", false}, // upper case
        {"ha_01890a5d-ac96-474b-bcce-b302099a8057", false}, // version 4
        {"ha_01890a5d-ac96-774b-ccce-b302099a8057", false}, // not the RFC 4122 variant
        {"01890a5d-ac96-774b-bcce-b302099a8057", false},    // no prefix
        {"ha_01890a5d-ac96-774b-bcce-b302099a8057\n", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(HarbentAccountID{QString::fromLatin1(c.raw)}.isWellFormed(), c.wellFormed) << c.raw;
}

TEST(HarbentConfig, SchemesAndVersionLine)
{
    EXPECT_EQ(authSchemeFromRaw(QStringLiteral("aswas")), AuthScheme::aswas);
    EXPECT_EQ(authSchemeFromRaw(QStringLiteral("loopback")), AuthScheme::loopback);
    EXPECT_EQ(authSchemeFromRaw(QStringLiteral("Loopback")), std::nullopt);
    // The version line places the app's text in parentheses after the library name and version.
    EXPECT_EQ(HarbentAccountLibrary::versionLine(QStringLiteral("Vono 1.2")), QStringLiteral("HarbentAccount/0.1.0 (Vono 1.2)"));
}

namespace {

// Exactly the six members whose removal, one at a time, makes decoding fail below.
QJsonObject completeHqs()
{
    return QJsonObject{
        {QStringLiteral("ok"), true},
        {QStringLiteral("hqs"), QStringLiteral("hqs_abc")},
        {QStringLiteral("expires_at"), QStringLiteral("2026-01-01T01:00:00Z")},
        {QStringLiteral("harbent_account_id"), QStringLiteral("ha_1")},
        {QStringLiteral("email"), QStringLiteral("a@b.test")},
        {QStringLiteral("app_slug"), QStringLiteral("vono")},
    };
}

QByteArray bytes(const QJsonObject &object)
{
    // Compact form, so byte-level inputs don't depend on pretty-printing.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

TEST(HqsResponse, RequiredMembersAndOptionalOnes)
{
    const auto minimal = HqsResponse::decode(bytes(completeHqs()));
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->hqs, QStringLiteral("hqs_abc"));
    // Optional members that are absent decode as empty.
    EXPECT_FALSE(minimal->refreshToken);
    EXPECT_FALSE(minimal->libVersionPolicy);

    for (const char *key : {"ok", "hqs", "expires_at", "harbent_account_id", "email", "app_slug"}) {
        QJsonObject missing = completeHqs();
        missing.remove(QLatin1String(key));
        EXPECT_FALSE(HqsResponse::decode(bytes(missing))) << "without " << key;
    }

    QJsonObject full = completeHqs();
    full.insert(QStringLiteral("refresh_token"), QStringLiteral("r1"));
    // A null optional member reads as absent rather than as an error.
    full.insert(QStringLiteral("session_token"), QJsonValue::Null);
    full.insert(QStringLiteral("expires_in"), 3600);
    full.insert(QStringLiteral("app_data_token_expires_at"), QStringLiteral("2026-01-01T02:00:00.500Z"));
    full.insert(QStringLiteral("harbent_lib_version"), QJsonObject{{QStringLiteral("minVersion"), QStringLiteral("1.0")}});
    // Unknown members are ignored.
    full.insert(QStringLiteral("something_new"), QJsonArray{1, 2});
    const auto decoded = HqsResponse::decode(bytes(full));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->refreshToken, QStringLiteral("r1"));
    EXPECT_FALSE(decoded->sessionToken);
    EXPECT_EQ(decoded->expiresIn, 3600);
    ASSERT_TRUE(decoded->libVersionPolicy);
    EXPECT_EQ(decoded->libVersionPolicy->minVersion, QStringLiteral("1.0"));
    // Encoding and decoding again gives an equal value.
    EXPECT_EQ(HqsResponse::decode(bytes(decoded->toJson())).value(), *decoded);
}

TEST(HqsResponse, WrongTypesAndBadBodiesFail)
{
    const struct {
        const char *key;
        QJsonValue value;
    } wrongTypes[] = {
        {"ok", QStringLiteral("true")},
        {"hqs", 5},
        {"harbent_account_id", QJsonObject{}},
        {"expires_at", 1714564800},
        {"expires_at", QStringLiteral("2024-05-01")},
        {"expires_in", 1.5},
        {"refresh_token", false},
        {"harbent_lib_version", QStringLiteral("1.0")},
    };
    for (const auto &c : wrongTypes) {
        QJsonObject object = completeHqs();
        object.insert(QLatin1String(c.key), c.value);
        EXPECT_FALSE(HqsResponse::decode(bytes(object))) << c.key;
    }
    // Bodies tried: empty, null, an array, truncated JSON, bytes that aren't JSON text, and
    // trailing data after the object.
    for (const char *body : {"", "null", "[]", "{\"ok\":true", "\xff\xfe", "{\"ok\":true,\"hqs\":\"a\"}garbage"})
        EXPECT_FALSE(HqsResponse::decode(QByteArray(body))) << body;
}

// The failure text names the first member read that is wrong, in the library's wording.
TEST(HqsResponse, FailuresNameTheFirstWrongMember)
{
    struct Case {
        // Changes are applied in order to a complete response, removing or replacing members.
        std::vector<std::pair<const char *, QJsonValue>> changes; // an undefined value removes the key
        const char *error;
    };
    const Case cases[] = {
        {{{"hqs", QJsonValue::Undefined}}, "hqs: missing"},
        {{{"hqs", 5}}, "hqs: not a string"},
        {{{"ok", QStringLiteral("true")}}, "ok: not a Boolean"},
        {{{"expires_in", 1.5}}, "expires_in: not an integer"},
        {{{"expires_in", 9007199254740994.0}}, "expires_in: not an integer"},
        {{{"expires_at", 1714564800}}, "expires_at: not a date string"},
        {{{"refresh_token", false}}, "refresh_token: not a string"},
        {{{"email", QJsonValue::Null}, {"ok", 1}}, "ok: not a Boolean"},
    };
    for (const Case &c : cases) {
        QJsonObject object = completeHqs();
        for (const auto &[key, value] : c.changes) {
            if (value.isUndefined())
                object.remove(QLatin1String(key));
            else
                object.insert(QLatin1String(key), value);
        }
        const auto decoded = HqsResponse::decode(bytes(object));
        ASSERT_FALSE(decoded) << c.error;
        EXPECT_EQ(decoded.error(), QString::fromLatin1(c.error)) << c.error;
    }
    // A non-object top level gets its own message, naming no member.
    EXPECT_EQ(HqsResponse::decode("[]").error(), u"not a JSON object");
}
