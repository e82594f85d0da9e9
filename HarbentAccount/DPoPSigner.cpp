/*
 * Creates or recovers a P-256 key and signs DPoP proof tokens with it through OpenSSL. load tries
 * the keychain item first, then a new keychain key, then an in-memory one, and hands the winner to
 * the constructor, which derives the public JWK's thumbprint once. generateProof builds the JOSE
 * header and claims, base64url-encodes both, and passes the signing input to sign. sign asks
 * OpenSSL for a DER ECDSA signature and converts it with derToJoseECDSA into the 64-byte r||s form
 * a JWS carries. Private key bytes held in Qt buffers are wiped as soon as they have been parsed
 * or stored.
 */
#include "HarbentAccount/DPoPSigner.h"

#include "HarbentAccount/SecureRandom.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Keychain/Keychain.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>

namespace harbent {

using namespace platform;

namespace {

using MdContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using Pkcs8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)>;

// Reading and storing both use this one query, so the item read at launch is the same one
// createKeychainKey adds or updates.
KeychainQuery keyQuery()
{
    return KeychainQuery{DPoPSigner::applicationTag, DPoPSigner::keyAccount, std::nullopt, std::nullopt};
}

// Base64url output is plain ASCII, so the Latin-1 conversion loses nothing.
QString b64url(QByteArrayView bytes)
{
    return QString::fromLatin1(crypto::base64UrlEncode(bytes));
}

// Reads a DER length at `pos`, moving past it; none when it is malformed or runs past `der`.
std::optional<qsizetype> readLength(QByteArrayView der, qsizetype &pos)
{
    if (pos >= der.size())
        return std::nullopt;
    // Short form: a first byte below 0x80 is the length itself, so 0x45 gives 69.
    const auto first = quint8(der[pos++]);
    if (first < 0x80)
        return qsizetype(first);
    // Long form: the low seven bits count the length bytes that follow, read big-endian; 0x81 0xC8
    // gives a count of 1 and a length of 200.
    const int count = first & 0x7f;
    // Four length bytes already describe more than any signature holds.
    if (count == 0 || count > 4 || der.size() - pos < count)
        return std::nullopt;
    qsizetype length = 0;
    for (int i = 0; i < count; ++i)
        length = (length << 8) | quint8(der[pos++]);
    return length;
}

} // namespace

// Defined out of line so that the header needs only the forward-declared EVP_PKEY.
void DPoPSigner::KeyDeleter::operator()(EVP_PKEY *key) const
{
    EVP_PKEY_free(key);
}

QCoro::Task<std::unique_ptr<DPoPSigner>> DPoPSigner::load(Keychain &keychain, RandomSource &random, Clock &clock)
{
    std::optional<CreationResult> result;
    // Only an item that was read and is not a key gets replaced; a key that could not be read
    // this time (a bus hiccup) must not be overwritten by a new one.
    bool replaceExisting = false;
    // The query is named: GCC 12 may destroy a temporary inside a co_await twice.
    const KeychainQuery query = keyQuery();
    KeychainRead read = co_await keychain.copyMatchingAsync(query);
    // Any other read status, such as no item yet, skips parsing and goes straight to creating a
    // key.
    if (read.status == keychain_status::Success) {
        try {
            result = keyFromBlob(std::move(read.data));
        } catch (const HarbentError &error) {
            // Only no_public_key marks the item as replaceable. A key that parses but whose point
            // cannot be exported throws another text, so the add meets a duplicate, nothing is
            // updated, and load falls back to an in-memory key.
            replaceExisting = error.text() == u"no_public_key";
        }
    }
    if (!result)
        result = co_await createKeychainKey(keychain, replaceExisting);
    if (!result) {
        // The in-memory key always works; the keychain's failure only costs persistence.
        Key key = generateKey();
        if (!key)
            throw HarbentError::dpopUnavailable(QStringLiteral("key_create_failed"));
        auto jwk = publicJWK(key.get());
        result = CreationResult{std::move(key), Backend::ephemeral, std::move(jwk)};
    }
    // The constructor derives the thumbprint and throws if it comes out at any length other than
    // 43.
    co_return std::unique_ptr<DPoPSigner>(new DPoPSigner(random, clock, std::move(*result)));
}

DPoPSigner::DPoPSigner(RandomSource &random, Clock &clock, CreationResult key)
    : m_random(random),
      m_clock(clock),
      m_key(std::move(key.key)),
      m_backend(key.backend),
      m_publicJWK(std::move(key.publicJWK)),
      m_jktThumbprint(jwkThumbprint(m_publicJWK))
{
    // SHA-256 gives 32 bytes, and unpadded base64url of 32 bytes is 43 characters (256 bits over 6
    // bits per character, rounded up); any other length means hashing or encoding failed.
    if (m_jktThumbprint.size() != 43)
        throw HarbentError::dpopUnavailable(QStringLiteral("thumbprint_failed"));
}

DPoPSigner::~DPoPSigner() = default;

DPoPSigner::Key DPoPSigner::generateKey()
{
    // EVP_EC_gen returns null on failure, and every caller checks the Key before using it.
    return Key(EVP_EC_gen("P-256"));
}

DPoPSigner::CreationResult DPoPSigner::keyFromBlob(QByteArray blob)
{
    // d2i moves cursor past the parsed bytes. blob is taken by value so that it can be wiped right
    // after parsing, whether or not a key came out.
    const auto *cursor = reinterpret_cast<const unsigned char *>(blob.constData());
    Pkcs8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, long(blob.size())), &PKCS8_PRIV_KEY_INFO_free);
    OPENSSL_cleanse(blob.data(), size_t(blob.size()));
    Key key(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
    // 32 bytes holds "prime256v1" and its terminator; a group name too long for it fails the get
    // and is rejected like any other non-P-256 key.
    char group[32] = {};
    // A blob that is not a P-256 key is as good as none; creating a key replaces it.
    if (!key || !EVP_PKEY_is_a(key.get(), "EC")
        || EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) != 1
        || qstrcmp(group, "prime256v1") != 0)
        throw HarbentError::dpopUnavailable(QStringLiteral("no_public_key"));
    auto jwk = publicJWK(key.get());
    // Every key found here was made in software: the platform has no secure enclave.
    return CreationResult{std::move(key), Backend::softwareKeychain, std::move(jwk)};
}

QCoro::Task<std::optional<DPoPSigner::CreationResult>> DPoPSigner::createKeychainKey(Keychain &keychain,
                                                                                     bool replaceExisting)
{
    // A secure-enclave key cannot be made here, so the software keychain path is the first.
    Key key = generateKey();
    if (!key)
        co_return std::nullopt;
    // The private key is written as unencrypted PKCS#8 DER; OpenSSL's buffer is cleared and freed
    // as soon as it has been copied into blob.
    Pkcs8 info(EVP_PKEY2PKCS8(key.get()), &PKCS8_PRIV_KEY_INFO_free);
    unsigned char *der = nullptr;
    const int length = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der) : -1;
    if (length <= 0)
        co_return std::nullopt;
    QByteArray blob(reinterpret_cast<const char *>(der), length);
    OPENSSL_clear_free(der, size_t(length));

    const KeychainQuery query = keyQuery();
    KeychainStatus status = co_await keychain.addAsync(query, blob);
    // Without replaceExisting a duplicate item stays in place, and the add's failing status ends
    // the attempt here, so load falls back to a key in memory.
    if (status == keychain_status::DuplicateItem && replaceExisting)
        status = co_await keychain.updateAsync(query, blob);
    // Runs after the add or update on every path, so the blob is wiped whether the keychain kept
    // it or not.
    OPENSSL_cleanse(blob.data(), size_t(blob.size()));
    if (status != keychain_status::Success)
        co_return std::nullopt;
    auto jwk = publicJWK(key.get());
    co_return CreationResult{std::move(key), Backend::softwareKeychain, std::move(jwk)};
}

QMap<QString, QString> DPoPSigner::publicJWK(EVP_PKEY *key)
{
    // An uncompressed P-256 point is 65 bytes: the 0x04 prefix, then 32 bytes of x and 32 of y,
    // which is why x starts at offset 1 and y at offset 33.
    unsigned char point[65];
    size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length) != 1)
        throw HarbentError::dpopUnavailable(QStringLiteral("public_key_export_failed"));
    if (length != 65 || point[0] != 0x04)
        throw HarbentError::dpopUnavailable(QStringLiteral("public_key_format"));
    const auto *bytes = reinterpret_cast<const char *>(point);
    return {{QStringLiteral("kty"), QStringLiteral("EC")},
            {QStringLiteral("crv"), QStringLiteral("P-256")},
            {QStringLiteral("x"), b64url(QByteArrayView(bytes + 1, 32))},
            {QStringLiteral("y"), b64url(QByteArrayView(bytes + 33, 32))}};
}

QString DPoPSigner::jwkThumbprint(const QMap<QString, QString> &jwk)
{
    QStringList members;
    // The names are visited in lexicographic order and joined with no whitespace, giving the
    // canonical form {"crv":…,"kty":…,"x":…,"y":…}; a name absent from the map is simply left out.
    for (const char *name : {"crv", "kty", "x", "y"}) {
        const QString key = QLatin1String(name);
        if (jwk.contains(key))
            members << u'"' + key + u"\":\"" + jwk.value(key) + u'"';
    }
    const QString canonical = u'{' + members.join(u',') + u'}';
    return b64url(crypto::sha256(canonical.toUtf8()));
}

QString DPoPSigner::generateProof(const QUrl &htu, const QString &htm,
                                  const std::optional<QString> &accessToken) const
{
    // Query and fragment are dropped, so htu keeps only scheme, host, port and path; an invalid
    // URL cannot be adjusted and is written out unchanged.
    const QString target = htu.isValid()
        ? htu.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment).toString(QUrl::FullyEncoded)
        : htu.toString(QUrl::FullyEncoded);

    QJsonObject jwk;
    for (auto it = m_publicJWK.cbegin(); it != m_publicJWK.cend(); ++it)
        jwk.insert(it.key(), it.value());
    const QJsonObject header{{QStringLiteral("typ"), QStringLiteral("dpop+jwt")},
                             {QStringLiteral("alg"), QStringLiteral("ES256")},
                             {QStringLiteral("jwk"), jwk}};

    // Each proof gets a fresh jti; when the random source fails, no proof is made at all.
    const auto jti = SecureRandom::urlSafeString(m_random, 16);
    if (!jti)
        throw HarbentError::dpopUnavailable(QStringLiteral("random_unavailable"));
    // iat is whole seconds since the epoch, rounded down: a clock reading 1.9 s past some second
    // yields that second.
    const auto iat = std::chrono::floor<std::chrono::seconds>(m_clock.now()).time_since_epoch().count();
    // The method is upper-cased, so "post" and "POST" give the same claim.
    QJsonObject claims{{QStringLiteral("htm"), htm.toUpper()},
                       {QStringLiteral("htu"), target},
                       {QStringLiteral("iat"), qint64(iat)},
                       {QStringLiteral("jti"), *jti}};
    // ath, the base64url SHA-256 of the token's UTF-8 bytes, is present only in proofs made for an
    // access token.
    if (accessToken)
        claims.insert(QStringLiteral("ath"), b64url(crypto::sha256(accessToken->toUtf8())));

    // QJsonObject keeps its keys sorted and the compact writer leaves "/" unescaped.
    const QByteArray signingInput = crypto::base64UrlEncode(QJsonDocument(header).toJson(QJsonDocument::Compact))
        + '.' + crypto::base64UrlEncode(QJsonDocument(claims).toJson(QJsonDocument::Compact));
    const QByteArray signature = sign(signingInput);
    return QString::fromLatin1(signingInput + '.' + crypto::base64UrlEncode(signature));
}

QByteArray DPoPSigner::sign(const QByteArray &data) const
{
    MdContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t length = 0;
    // The first DigestSign call, with no output buffer, reports the largest possible signature
    // size; the second writes the signature and sets length to the bytes actually used, which is
    // why der is truncated afterwards.
    if (!context
        || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, m_key.get()) != 1
        || EVP_DigestSign(context.get(), nullptr, &length,
                          reinterpret_cast<const unsigned char *>(data.constData()), size_t(data.size())) != 1)
        throw HarbentError::dpopUnavailable(QStringLiteral("sign_failed"));
    QByteArray der(qsizetype(length), Qt::Uninitialized);
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(der.data()), &length,
                       reinterpret_cast<const unsigned char *>(data.constData()), size_t(data.size())) != 1)
        throw HarbentError::dpopUnavailable(QStringLiteral("sign_failed"));
    der.truncate(qsizetype(length));
    // 32 is the P-256 component size, so every signature returned is 64 bytes.
    return derToJoseECDSA(der, 32);
}

QByteArray DPoPSigner::derToJoseECDSA(QByteArrayView der, int componentLength)
{
    // A DER signature starts with the SEQUENCE tag 0x30; two bytes or fewer cannot hold more than
    // a tag and a length.
    if (der.size() <= 2 || quint8(der[0]) != 0x30)
        throw HarbentError::dpopUnavailable(QStringLiteral("der_not_sequence"));
    qsizetype pos = 1;
    const auto sequenceLength = readLength(der, pos);
    if (!sequenceLength || *sequenceLength > der.size() - pos)
        throw HarbentError::dpopUnavailable(QStringLiteral("der_not_sequence"));

    QByteArray out;
    for (int component = 0; component < 2; ++component) {
        // Each component is an INTEGER, tag 0x02, followed by its own length.
        if (pos >= der.size() || quint8(der[pos]) != 0x02)
            throw HarbentError::dpopUnavailable(QStringLiteral("der_not_integer"));
        ++pos;
        const auto length = readLength(der, pos);
        if (!length || *length > der.size() - pos)
            throw HarbentError::dpopUnavailable(QStringLiteral("der_not_integer"));
        QByteArrayView value = der.sliced(pos, *length);
        pos += *length;
        // DER prefixes a zero byte when the top bit is set, so r may arrive as 33 bytes; the loop
        // strips it back to 32.
        while (value.size() > componentLength && value.front() == 0)
            value = value.sliced(1);
        // Still too long: not a P-256 component, and padding it would misplace s.
        if (value.size() > componentLength)
            throw HarbentError::dpopUnavailable(QStringLiteral("der_not_integer"));
        // Left padding keeps each component exactly componentLength bytes, so a 31-byte r gets one
        // zero byte and s still starts at offset 32.
        out.append(QByteArray(componentLength - value.size(), '\0'));
        out.append(value);
    }
    return out;
}

} // namespace harbent
