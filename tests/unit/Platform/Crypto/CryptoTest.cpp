/*
 * Checks the crypto helpers and the system random source against fixed answers: SHA-256 digests,
 * base64url encoding and its strict decoder, random bytes and ranges, and Ed25519 signature
 * checks. In the challenge check the hash is fed straight to the encoder, so the digest's raw
 * bytes, not its hex, are what get encoded. Each table-driven test streams the row's text or label
 * into the failure message to identify the row.
 */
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
    // The bytes are chosen so the encoding holds both '-' and '_', where base64url differs from
    // the standard alphabet's '+' and '/'. The 5 bytes make 40 bits, written as 7 characters with
    // no '=' padding.
    const QByteArray bytes("\xfb\xff\xbf\x00\x01", 5);
    EXPECT_EQ(crypto::base64UrlEncode(bytes), "-_-_AAE");
    EXPECT_EQ(crypto::base64UrlDecode("-_-_AAE"), bytes);
    EXPECT_EQ(crypto::base64UrlEncode("abc"), "YWJj");
    EXPECT_EQ(crypto::base64UrlEncode(""), "");

    struct Case { const char *text; std::optional<QByteArray> decoded; };
    // The decoder accepts unpadded input: "YWI" carries 18 bits, enough for two whole bytes, and
    // "YQ" carries 12 bits, enough for one. "YWJjZ" leaves a fifth character whose 6 bits cannot
    // make a byte, so it fails. Standard '+' and '/' read as '-' and '_'. Padding is allowed only
    // at the end and in the right amount, and whitespace or any other foreign character rejects
    // the whole input.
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
    // A zero count gives an empty array, while a negative count gives nullopt rather than an empty
    // one.
    EXPECT_EQ(random.bytes(0), QByteArray());
    EXPECT_EQ(random.bytes(-1), std::nullopt);
    const auto a = random.bytes(32);
    const auto b = random.bytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32);
    // The only randomness check on bytes is that two 32-byte draws differ; two equal 256-bit draws
    // are not expected in practice.
    EXPECT_NE(*a, *b);

    std::set<quint64> seen;
    // The bound given to uniform is inclusive. Across 200 draws from 0...3 all four values should
    // appear, since the chance of missing a given value every time is (3/4)^200.
    for (int i = 0; i < 200; ++i) {
        const quint64 v = random.uniform(3);
        EXPECT_LE(v, 3u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 4u) << "every value of 0...3, both ends included";
    EXPECT_EQ(random.uniform(0), 0u);
    for (int i = 0; i < 100; ++i) {
        // unitInterval is checked against the closed range, so both 0.0 and 1.0 are allowed.
        const double r = random.unitInterval();
        EXPECT_GE(r, 0.0);
        EXPECT_LE(r, 1.0);
    }
}

TEST(Crypto, Ed25519VerifiesOnlyTheSignedMessageUnderItsKey)
{
    // RFC 8032, section 7.1, tests 1 and 2.
    const QByteArray key1 = QByteArray::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const QByteArray sig1 = QByteArray::fromHex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    const QByteArray key2 = QByteArray::fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    const QByteArray sig2 = QByteArray::fromHex(
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
    const QByteArray msg2 = QByteArray::fromHex("72");
    QByteArray flipped = sig2;
    // Flips the lowest bit of byte 10 of a valid signature, so that one bit is all that separates
    // it from the accepted signature.
    flipped[10] = char(flipped[10] ^ 1);

    struct Case { const char *what; QByteArray key; QByteArray message; QByteArray signature; bool valid; };
    // A signature valid under one key must fail under the other. Wrong lengths, meaning a 31-byte
    // key or a 63-byte or empty signature, must come back false.
    const Case cases[] = {
        {"empty message", key1, {}, sig1, true},
        {"one-byte message", key2, msg2, sig2, true},
        {"another message", key2, QByteArray::fromHex("73"), sig2, false},
        {"another key", key1, msg2, sig2, false},
        {"altered signature", key2, msg2, flipped, false},
        {"short key", key2.left(31), msg2, sig2, false},
        {"short signature", key2, msg2, sig2.left(63), false},
        {"no signature", key2, msg2, {}, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(crypto::ed25519Verify(c.key, c.message, c.signature), c.valid) << c.what;
}
