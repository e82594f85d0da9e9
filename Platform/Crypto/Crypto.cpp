/*
 * Wraps OpenSSL's EVP interface and Qt's base64 for a SHA-256 digest, unpadded base64url both ways
 * and Ed25519 checks on raw keys; failures come back as an empty digest, an empty optional or
 * false.
 */
#include "Platform/Crypto/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace platform::crypto {

void keepStateUntilExit()
{
    // Only the first initialisation decides whether the exit handler is registered.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

QByteArray sha256(QByteArrayView data)
{
    // Sized for SHA-256's 32-byte output before EVP_Digest writes into it; the length check then
    // confirms that all 32 bytes were written.
    QByteArray digest(32, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_Digest(data.data(), size_t(data.size()), reinterpret_cast<unsigned char *>(digest.data()),
                   &length, EVP_sha256(), nullptr) != 1
        || length != 32) {
        // Only a broken OpenSSL installation gets here; an empty digest never matches anything.
        return {};
    }
    return digest;
}

QByteArray base64UrlEncode(QByteArrayView data)
{
    return data.toByteArray().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

std::optional<QByteArray> base64UrlDecode(QByteArrayView text)
{
    QByteArray standard = text.toByteArray();
    // Maps the URL alphabet onto the standard one, then pads to a multiple of four: "QQ" becomes
    // "QQ==" and decodes to one byte.
    standard.replace('-', '+').replace('_', '/');
    while (standard.size() % 4 != 0)
        standard.append('=');
    // AbortOnBase64DecodingErrors makes a stray character or misplaced padding an error instead of
    // being skipped.
    auto result = QByteArray::fromBase64Encoding(standard, QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return std::move(*result);
}

bool ed25519Verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature)
{
    if (publicKey.size() != 32 || signature.size() != 64)
        return false;
    // Both objects are held by unique_ptrs with OpenSSL's free functions, so each early return
    // releases them.
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char *>(publicKey.data()),
                                    size_t(publicKey.size())),
        &EVP_PKEY_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
    if (!key || !context)
        return false;
    // Ed25519 is one-shot: no digest, the whole message at once.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // EVP_DigestVerify returns 1 only for a matching signature; a mismatch or an error reads as
    // false.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.data()),
                            size_t(signature.size()),
                            reinterpret_cast<const unsigned char *>(message.data()),
                            size_t(message.size()))
           == 1;
}

} // namespace platform::crypto
