// DPoP proofs checked with OpenSSL against the published JWK, the key's persistence, the DER
// conversion, and the PKCE and random helpers.
#include "HarbentAccount/DPoPSigner.h"
#include "HarbentAccount/PKCE.h"
#include "HarbentAccount/SecureRandom.h"
#include "Platform/Clock/FakeClock.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Crypto/FakeRandomSource.h"
#include "Platform/Keychain/FakeKeychain.h"
#include "support/Await.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <vector>

using namespace harbent;
using platform::crypto::base64UrlDecode;
using Op = platform::FakeKeychain::Operation;

namespace {

// keychain, random and clock are shared by every load, so a second load sees the item the first
// one stored; signers owns each loaded signer so the references load() returns stay valid for the
// whole test.
struct Fixture {
    platform::FakeKeychain keychain;
    platform::FakeRandomSource random;
    platform::FakeClock clock;
    std::vector<std::unique_ptr<DPoPSigner>> signers;

    // A signer loaded from this keychain, kept as long as the fixture.
    const DPoPSigner &load()
    {
        signers.push_back(vono_test::await(DPoPSigner::load(keychain, random, clock)));
        return *signers.back();
    }
};

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The verifier's key, built only from the JWK's published coordinates.
PKey keyFromJwk(const QMap<QString, QString> &jwk)
{
    // OpenSSL takes a P-256 public key as an uncompressed point: byte 0x04, then X, then Y, here
    // decoded from the JWK's base64url coordinates.
    const QByteArray point = QByteArray(1, '\x04') + base64UrlDecode(jwk.value(QStringLiteral("x")).toLatin1()).value()
        + base64UrlDecode(jwk.value(QStringLiteral("y")).toLatin1()).value();
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> builder(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
    // The group name sits in a writable array because the builder takes a non-const char pointer;
    // length 0 tells it to measure the string itself.
    char group[] = "prime256v1";
    OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.constData(), size_t(point.size()));
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(builder.get()), &OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                        &EVP_PKEY_CTX_free);
    EVP_PKEY *key = nullptr;
    // Any failure yields a null key, which the caller's ASSERT_TRUE(key) stops on before
    // verifying.
    if (EVP_PKEY_fromdata_init(context.get()) != 1
        || EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return PKey(nullptr, &EVP_PKEY_free);
    return PKey(key, &EVP_PKEY_free);
}

// JOSE writes ES256 signatures as raw r then s, 32 bytes each, while OpenSSL verifies DER, so the
// raw form is rebuilt as an ECDSA_SIG and re-encoded; ECDSA_SIG_set0 takes ownership of both big
// numbers, which go when sig is freed.
bool verifiesES256(EVP_PKEY *key, const QByteArray &signingInput, const QByteArray &raw)
{
    if (raw.size() != 64)
        return false;
    ECDSA_SIG *sig = ECDSA_SIG_new();
    const auto *bytes = reinterpret_cast<const unsigned char *>(raw.constData());
    ECDSA_SIG_set0(sig, BN_bin2bn(bytes, 32, nullptr), BN_bin2bn(bytes + 32, 32, nullptr));
    unsigned char *der = nullptr;
    // With der null, i2d_ECDSA_SIG allocates the buffer itself; that buffer is released with
    // OPENSSL_free after verifying, whatever the outcome.
    const int length = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Only a return of 1 counts; EVP_DigestVerify gives 0 for a bad signature and a negative value
    // on error, and both end up as false.
    const bool ok = length > 0 && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) == 1
        && EVP_DigestVerify(context.get(), der, size_t(length),
                            reinterpret_cast<const unsigned char *>(signingInput.constData()), size_t(signingInput.size()))
            == 1;
    OPENSSL_free(der);
    return ok;
}

struct Proof {
    QJsonObject header;
    QJsonObject claims;
    QByteArray signingInput;
    QByteArray signature;
};

// A compact proof is header.claims.signature; signingInput keeps the first two parts exactly as
// sent, since that is what was signed, and decoding failures leave empty objects or an empty
// signature that fail the later checks.
Proof split(const QString &proof)
{
    const QList<QByteArray> parts = proof.toLatin1().split('.');
    EXPECT_EQ(parts.size(), 3);
    return Proof{QJsonDocument::fromJson(base64UrlDecode(parts.value(0)).value_or("")).object(),
                 QJsonDocument::fromJson(base64UrlDecode(parts.value(1)).value_or("")).object(),
                 parts.value(0) + '.' + parts.value(1), base64UrlDecode(parts.value(2)).value_or("")};
}

// If the conversion throws, that error is returned; if it accepts the bytes, a failure is recorded
// and an error unlike any expected one is returned, so the case's comparison fails too.
HarbentError derError(const QByteArray &der)
{
    try {
        DPoPSigner::derToJoseECDSA(der, 32);
    } catch (const HarbentError &error) {
        return error;
    }
    ADD_FAILURE() << "accepted " << der.toHex().constData();
    return HarbentError::notSignedIn();
}

} // namespace

TEST(DPoPSigner, ProofsVerifyAgainstThePublishedJwk)
{
    Fixture f;
    const DPoPSigner &signer = f.load();
    const PKey key = keyFromJwk(signer.publicJWK());
    ASSERT_TRUE(key);

    // Lower-case "get" and a URL with query and fragment show htm is upper-cased and htu keeps
    // only scheme, host and path.
    const QString plain = signer.generateProof(QUrl(QStringLiteral("https://api.example.test/v1/a?b=c#frag")), QStringLiteral("get"));
    const Proof p = split(plain);
    // QJsonObject::keys() returns keys sorted, so these lists are alphabetical and pin the exact
    // set of members, nothing more.
    EXPECT_EQ(p.header.keys(), (QStringList{QStringLiteral("alg"), QStringLiteral("jwk"), QStringLiteral("typ")}));
    EXPECT_EQ(p.header.value(QStringLiteral("alg")), QStringLiteral("ES256"));
    EXPECT_EQ(p.header.value(QStringLiteral("typ")), QStringLiteral("dpop+jwt"));
    const QJsonObject jwk = p.header.value(QStringLiteral("jwk")).toObject();
    EXPECT_EQ(jwk.keys(), (QStringList{QStringLiteral("crv"), QStringLiteral("kty"), QStringLiteral("x"), QStringLiteral("y")}));
    EXPECT_EQ(jwk.value(QStringLiteral("crv")), QStringLiteral("P-256"));
    EXPECT_EQ(jwk.value(QStringLiteral("x")).toString(), signer.publicJWK().value(QStringLiteral("x")));
    EXPECT_EQ(p.claims.keys(), (QStringList{QStringLiteral("htm"), QStringLiteral("htu"), QStringLiteral("iat"), QStringLiteral("jti")}));
    EXPECT_EQ(p.claims.value(QStringLiteral("htm")), QStringLiteral("GET"));
    EXPECT_EQ(p.claims.value(QStringLiteral("htu")), QStringLiteral("https://api.example.test/v1/a"));
    // iat is the fake clock's time cut down to whole seconds.
    EXPECT_EQ(p.claims.value(QStringLiteral("iat")).toInteger(),
              std::chrono::floor<std::chrono::seconds>(f.clock.now()).time_since_epoch().count());
    // 22 characters is the unpadded base64url length of 16 bytes: 16 × 4 / 3 rounds up to 22.
    EXPECT_EQ(p.claims.value(QStringLiteral("jti")).toString().size(), 22);
    // 64 bytes is raw r and s for P-256, 32 each, not a DER encoding.
    EXPECT_EQ(p.signature.size(), 64);
    EXPECT_TRUE(verifiesES256(key.get(), p.signingInput, p.signature));
    // The "/" of the URL is written as it is.
    EXPECT_TRUE(base64UrlDecode(p.signingInput.split('.')[1])->contains("https://api.example.test/v1/a"));

    const Proof bound = split(signer.generateProof(QUrl(QStringLiteral("https://api.example.test/x")), QStringLiteral("POST"),
                                                   QStringLiteral("token-1")));
    // A bound token adds ath, the base64url SHA-256 of the token.
    EXPECT_EQ(bound.claims.value(QStringLiteral("ath")).toString().toLatin1(),
              platform::crypto::base64UrlEncode(platform::crypto::sha256("token-1")));
    EXPECT_TRUE(verifiesES256(key.get(), bound.signingInput, bound.signature));

    // Same second, new jti, so a new signature.
    const Proof again = split(signer.generateProof(QUrl(QStringLiteral("https://api.example.test/v1/a")), QStringLiteral("GET")));
    // The fake clock is not advanced between proofs, so iat repeats and only jti can make the
    // signature differ.
    EXPECT_EQ(again.claims.value(QStringLiteral("iat")), p.claims.value(QStringLiteral("iat")));
    EXPECT_NE(again.claims.value(QStringLiteral("jti")), p.claims.value(QStringLiteral("jti")));
    EXPECT_NE(again.signature, p.signature);

    // A tampered claim no longer verifies: the check above is not vacuous.
    EXPECT_FALSE(verifiesES256(key.get(), again.signingInput + "x", again.signature));

    // The random source fails once; the signer must throw dpopUnavailable rather than emit a proof
    // without a jti.
    f.random.failNextBytes();
    try {
        signer.generateProof(QUrl(QStringLiteral("https://a.test")), QStringLiteral("GET"));
        ADD_FAILURE() << "a proof without a jti";
    } catch (const HarbentError &error) {
        EXPECT_EQ(error.kind(), HarbentError::Kind::dpopUnavailable);
    }
}

TEST(DPoPSigner, ThumbprintKnownAnswer)
{
    // The DPoP key of RFC 9449's examples and its published "jkt".
    const QMap<QString, QString> jwk{{QStringLiteral("kty"), QStringLiteral("EC")},
                                     {QStringLiteral("crv"), QStringLiteral("P-256")},
                                     {QStringLiteral("x"), QStringLiteral("l8tFrhx-34tV3hRICRDY9zCkDlpBhF42UQUfWVAWBFs")},
                                     {QStringLiteral("y"), QStringLiteral("9VE4jf_Ok_o64zbTTlcuNJajHmt6v9TDVrU0CdvGRDA")}};
    EXPECT_EQ(DPoPSigner::jwkThumbprint(jwk), QStringLiteral("0ZcOCORZNYy-DWpqq30jZyJGHTN0d2HglBV3uiguA4I"));

    Fixture f;
    const DPoPSigner &signer = f.load();
    EXPECT_EQ(signer.jktThumbprint(), DPoPSigner::jwkThumbprint(signer.publicJWK()));
    // 43 characters is a 32-byte SHA-256 digest in unpadded base64url: 32 × 4 / 3 rounds up to 43.
    EXPECT_EQ(signer.jktThumbprint().size(), 43);
}

// The second load finds the item the first one stored, so both sign with one key and the keychain
// holds one item under the signer's tag.
TEST(DPoPSigner, KeyIsKeptInTheKeychainAndFoundAgain)
{
    Fixture f;
    const DPoPSigner &first = f.load();
    const DPoPSigner &second = f.load();
    EXPECT_EQ(first.backend(), DPoPSigner::Backend::softwareKeychain);
    EXPECT_EQ(second.backend(), DPoPSigner::Backend::softwareKeychain);
    EXPECT_EQ(first.jktThumbprint(), second.jktThumbprint());
    ASSERT_EQ(f.keychain.items().size(), 1u);
    EXPECT_EQ(f.keychain.items().front().attributes.service, DPoPSigner::applicationTag);

    // A proof of the reloaded key verifies against the first signer's JWK.
    const PKey key = keyFromJwk(first.publicJWK());
    const Proof p = split(second.generateProof(QUrl(QStringLiteral("https://a.test/")), QStringLiteral("GET")));
    EXPECT_TRUE(verifiesES256(key.get(), p.signingInput, p.signature));
}

// An item under the signer's tag and account whose data is no key is replaced by a new stored key,
// which the next load then finds.
TEST(DPoPSigner, UnreadableItemIsReplacedAndFailingKeychainFallsBackToMemory)
{
    Fixture f;
    f.keychain.insertItem({{DPoPSigner::applicationTag, DPoPSigner::keyAccount, std::nullopt,
                            platform::KeychainAccessibility::Default},
                           QString(), QByteArray("not a key")});
    const DPoPSigner &replaced = f.load();
    EXPECT_EQ(replaced.backend(), DPoPSigner::Backend::softwareKeychain);
    const DPoPSigner &reloaded = f.load();
    EXPECT_EQ(reloaded.jktThumbprint(), replaced.jktThumbprint());

    // A key that could not be read this once is kept, and this run signs with a key in memory.
    Fixture flaky;
    const DPoPSigner &original = flaky.load();
    // One failed lookup makes that load fall back to an in-memory key without deleting the stored
    // item, so the load after it returns the original key.
    flaky.keychain.failNext(Op::CopyMatching, platform::keychain_status::InternalError);
    const DPoPSigner &meanwhile = flaky.load();
    EXPECT_EQ(meanwhile.backend(), DPoPSigner::Backend::ephemeral);
    const DPoPSigner &later = flaky.load();
    EXPECT_EQ(later.jktThumbprint(), original.jktThumbprint());

    Fixture failing;
    // With every add failing, each load makes a fresh in-memory key, and its proofs still verify
    // against its own JWK.
    failing.keychain.failAlways(Op::Add, platform::keychain_status::InteractionNotAllowed);
    const DPoPSigner &a = failing.load();
    const DPoPSigner &b = failing.load();
    EXPECT_EQ(a.backend(), DPoPSigner::Backend::ephemeral);
    EXPECT_NE(a.jktThumbprint(), b.jktThumbprint()); // a new key every time
    const PKey key = keyFromJwk(a.publicJWK());
    const Proof p = split(a.generateProof(QUrl(QStringLiteral("https://a.test/")), QStringLiteral("GET")));
    EXPECT_TRUE(verifiesES256(key.get(), p.signingInput, p.signature));
}

// 0x30 0x44 is a 68-byte SEQUENCE holding INTEGER r of 0x21 (33) bytes, a zero pad then 32 bytes
// of 0x81, and INTEGER s of 0x1f (31) bytes; 2 + 33 + 2 + 31 = 68, and the result strips r's pad
// and left-pads s with one zero to 32 bytes.
TEST(DPoPSigner, DerSignaturesBecomeRawComponents)
{
    const QByteArray r33 = QByteArray(1, '\0') + QByteArray(32, '\x81');
    const QByteArray s31(31, '\x22');
    const QByteArray der = QByteArray::fromHex("3044") + "\x02\x21" + r33 + "\x02\x1f" + s31;
    const QByteArray raw = DPoPSigner::derToJoseECDSA(der, 32);
    EXPECT_EQ(raw, QByteArray(32, '\x81') + QByteArray(1, '\0') + s31);

    // Long-form sequence length.
    const QByteArray longForm = QByteArray::fromHex("308144") + "\x02\x21" + r33 + "\x02\x1f" + s31;
    EXPECT_EQ(DPoPSigner::derToJoseECDSA(longForm, 32), raw);
}

TEST(DPoPSigner, MalformedDerIsRejectedWithoutReadingPastIt)
{
    const QByteArray r(32, '\x11');
    // Outer faults give "der_not_sequence": under two bytes, tag 0x31 instead of 0x30, a length of
    // 80 over 68 bytes, or four length bytes announced with two left; faults inside give
    // "der_not_integer", including a 33-byte r whose first byte is not a zero pad and so cannot
    // fit 32 bytes.
    const struct {
        const char *what;
        QByteArray der;
        const char *reason;
    } cases[] = {
        {"too short", QByteArray::fromHex("3000"), "der_not_sequence"},
        {"not a sequence", QByteArray::fromHex("3144") + "\x02\x20" + r + "\x02\x20" + r, "der_not_sequence"},
        {"sequence longer than the data", QByteArray::fromHex("3050") + "\x02\x20" + r + "\x02\x20" + r, "der_not_sequence"},
        {"length of length past the end", QByteArray::fromHex("3084ffff"), "der_not_sequence"},
        {"r longer than the data", QByteArray::fromHex("3006") + "\x02\x7f\x01\x02\x03\x04", "der_not_integer"},
        {"s missing", QByteArray::fromHex("3022") + "\x02\x20" + r, "der_not_integer"},
        {"s length runs past", QByteArray::fromHex("3024") + "\x02\x20" + r + "\x02\x20", "der_not_integer"},
        {"r long-form length past the end", QByteArray::fromHex("3003") + "\x02\x82\x01", "der_not_integer"},
        {"r not an integer", QByteArray::fromHex("3044") + "\x04\x20" + r + "\x02\x20" + r, "der_not_integer"},
        {"r too long for P-256", QByteArray::fromHex("3045") + "\x02\x21" + QByteArray(33, '\x7f') + "\x02\x20" + r,
         "der_not_integer"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(derError(c.der), HarbentError::dpopUnavailable(QString::fromLatin1(c.reason))) << c.what;
}

// A known-answer verifier and challenge fix the S256 derivation; two PKCE values built from one
// verifier compare equal.
TEST(PKCE, AppendixBVectorAndGeneratedPairs)
{
    const PKCE rfc(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"));
    EXPECT_EQ(rfc.codeChallenge, QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
    EXPECT_EQ(rfc.codeChallengeMethod, QStringLiteral("S256"));
    EXPECT_EQ(rfc, PKCE(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")));

    platform::FakeRandomSource random;
    const auto generated = PKCE::generate(random);
    ASSERT_TRUE(generated);
    // A 43-character verifier is 32 random bytes in unpadded base64url, and rebuilding from it
    // alone gives an equal pair, so the challenge depends only on the verifier.
    EXPECT_EQ(generated->codeVerifier.size(), 43);
    EXPECT_EQ(*generated, PKCE(generated->codeVerifier));
    // A failing random source gives no PKCE at all rather than a weak one.
    random.failNextBytes();
    EXPECT_FALSE(PKCE::generate(random));
}

TEST(SecureRandom, UrlSafeStringsOfTheAskedLength)
{
    platform::FakeRandomSource random;
    // Bytes that standard Base64 would write with "+", "/" and padding.
    random.queueBytes(QByteArray(16, '\xfb'));
    const auto sixteen = SecureRandom::urlSafeString(random, 16);
    ASSERT_TRUE(sixteen);
    // 16 bytes become 22 characters and 32 become 43, with no padding.
    EXPECT_EQ(sixteen->size(), 22);
    EXPECT_FALSE(sixteen->contains(u'+') || sixteen->contains(u'/') || sixteen->contains(u'='));
    EXPECT_EQ(SecureRandom::urlSafeString(random, 32)->size(), 43);
    // Length 0 gives an empty string as a value, while a negative length or a failing source gives
    // no value.
    EXPECT_EQ(SecureRandom::urlSafeString(random, 0), QString());
    EXPECT_FALSE(SecureRandom::urlSafeString(random, -1));
    random.failNextBytes();
    EXPECT_FALSE(SecureRandom::urlSafeString(random, 16));
}
