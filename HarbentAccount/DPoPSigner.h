#pragma once

#include "HarbentAccount/HarbentError.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QMap>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

typedef struct evp_pkey_st EVP_PKEY;

namespace platform {
class Clock;
class Keychain;
class RandomSource;
} // namespace platform

namespace harbent {

// A device-bound P-256 key and the DPoP proofs (RFC 9449) made with it: compact ES256 JWS
// tokens binding a method, a URL and optionally an access token to the key. The key is kept as
// a PKCS#8 secret in the keychain under the application tag and found again at the next
// launch; when the keychain cannot hold it, a key that lives only in memory stands in.
// Immutable once loaded; generateProof may run on any thread (the clock's now() must allow
// that, as the real clock's does).
class DPoPSigner {
public:
    enum class Backend {
        secureEnclave,    // never on this platform: there is no secure enclave to make it in
        softwareKeychain, // the keychain's PKCS#8 key
        ephemeral,        // in memory, for this run only
    };

    static inline const QString applicationTag = QStringLiteral("com.harbent.account.dpop.privatekey");
    static inline const QString keyAccount = QStringLiteral("p256-pkcs8");

    // Loads the keychain key, else creates one there, else makes an in-memory key, awaiting the
    // keychain (main thread). Throws only when the thumbprint cannot be computed. The keychain
    // must outlive the load, the random source and clock the signer.
    static QCoro::Task<std::unique_ptr<DPoPSigner>> load(platform::Keychain &keychain, platform::RandomSource &random,
                                                         platform::Clock &clock);
    ~DPoPSigner();
    DPoPSigner(const DPoPSigner &) = delete;
    DPoPSigner &operator=(const DPoPSigner &) = delete;

    Backend backend() const { return m_backend; }
    // "kty" "EC", "crv" "P-256", "x", "y".
    const QMap<QString, QString> &publicJWK() const { return m_publicJWK; }
    // RFC 7638 SHA-256 thumbprint of publicJWK, base64url without padding.
    const QString &jktThumbprint() const { return m_jktThumbprint; }

    // Throws dpopUnavailable ("sign_failed", "der_not_sequence", "der_not_integer",
    // "random_unavailable").
    QString generateProof(const QUrl &htu, const QString &htm,
                          const std::optional<QString> &accessToken = std::nullopt) const;

    // The members crv, kty, x, y present in the JWK, in that order, values unescaped.
    static QString jwkThumbprint(const QMap<QString, QString> &jwk);
    // An X9.62 DER ECDSA signature as the raw r || s of JOSE, each componentLength bytes.
    // Lengths that run past the data, or integers too long for the component, are rejected
    // with dpopUnavailable instead of being read.
    static QByteArray derToJoseECDSA(QByteArrayView der, int componentLength);

private:
    struct KeyDeleter {
        void operator()(EVP_PKEY *key) const;
    };
    using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

    struct CreationResult {
        Key key;
        Backend backend;
        QMap<QString, QString> publicJWK;
    };

    DPoPSigner(platform::RandomSource &random, platform::Clock &clock, CreationResult key);

    // The key in a keychain item's PKCS#8 blob; throws no_public_key when it holds none.
    static CreationResult keyFromBlob(QByteArray blob);
    // replaceExisting: the item there holds no usable key and may be overwritten. None when
    // the keychain would not keep the new key.
    static QCoro::Task<std::optional<CreationResult>> createKeychainKey(platform::Keychain &keychain,
                                                                        bool replaceExisting);
    static Key generateKey();
    static QMap<QString, QString> publicJWK(EVP_PKEY *key);
    QByteArray sign(const QByteArray &data) const;

    platform::RandomSource &m_random;
    platform::Clock &m_clock;
    Key m_key;
    Backend m_backend = Backend::ephemeral;
    QMap<QString, QString> m_publicJWK;
    QString m_jktThumbprint;
};

} // namespace harbent
