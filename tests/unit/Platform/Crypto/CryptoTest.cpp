#include "Platform/Crypto/Crypto.h"
#include "Platform/Crypto/RandomSource.h"

#include <gtest/gtest.h>

#include <set>

using namespace platform;

TEST(Crypto, Sha256KnownAnswers)
{
    EXPECT_EQ(crypto::sha256("").toHex(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(crypto::sha256("abc").toHex(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 7636 appendix B: the S256 challenge of the example verifier.
    EXPECT_EQ(crypto::base64UrlEncode(crypto::sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Crypto, Base64UrlRoundTripsAndRejectsWhatIsNotBase64Url)
{
    const QByteArray bytes("\xfb\xff\xbf\x00\x01", 5);
    EXPECT_EQ(crypto::base64UrlEncode(bytes), "-_-_AAE");
    EXPECT_EQ(crypto::base64UrlDecode("-_-_AAE"), bytes);
    EXPECT_EQ(crypto::base64UrlEncode("abc"), "YWJj");
    EXPECT_EQ(crypto::base64UrlEncode(""), "");

    struct Case { const char *text; std::optional<QByteArray> decoded; };
    const Case cases[] = {
        {"YWJj", QByteArray("abc")},
        {"YWI", QByteArray("ab")},
        {"YQ", QByteArray("a")},
        {"YQ==", QByteArray("a")},
        {"", QByteArray()},
        {"YWJjZ", std::nullopt},   // one dangling character
        {"YW Jj", std::nullopt},   // whitespace
        {"YWJj\n", std::nullopt},
        {"YW+j", crypto::base64UrlDecode("YW-j")}, // the standard alphabet reads the same
        {"YW/j", crypto::base64UrlDecode("YW_j")},
        {"YW.j", std::nullopt},
        {"Y=Jj", std::nullopt},    // padding in the middle
        {"YQ===", std::nullopt},
        {"é", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(crypto::base64UrlDecode(c.text), c.decoded) << c.text;
}

TEST(SystemRandomSource, BytesAndUniformRanges)
{
    SystemRandomSource random;
    EXPECT_EQ(random.bytes(0), QByteArray());
    EXPECT_EQ(random.bytes(-1), std::nullopt);
    const auto a = random.bytes(32);
    const auto b = random.bytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32);
    EXPECT_NE(*a, *b);

    std::set<quint64> seen;
    for (int i = 0; i < 200; ++i) {
        const quint64 v = random.uniform(3);
        EXPECT_LE(v, 3u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 4u) << "every value of 0...3, both ends included";
    EXPECT_EQ(random.uniform(0), 0u);
    for (int i = 0; i < 100; ++i) {
        const double r = random.unitInterval();
        EXPECT_GE(r, 0.0);
        EXPECT_LE(r, 1.0);
    }
}
