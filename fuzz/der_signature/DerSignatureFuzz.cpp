// The DER-to-JOSE conversion of ECDSA signatures. Whatever the bytes, it gives 64 bytes or
// refuses with the library's error; and a strict DER signature that OpenSSL reads, with r and s
// positive and no longer than 32 bytes, converts to exactly OpenSSL's r and s.
#include "FuzzSupport.h"

#include "HarbentAccount/DPoPSigner.h"
#include "HarbentAccount/HarbentError.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <cstring>
#include <memory>

namespace {

struct SigDeleter {
    void operator()(ECDSA_SIG *sig) const { ECDSA_SIG_free(sig); }
};

// r || s as OpenSSL reads a strict DER signature; none when it does not, or when r or s is
// not a positive number of at most 32 bytes.
std::optional<QByteArray> openSslReading(const QByteArray &der)
{
    const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
    std::unique_ptr<ECDSA_SIG, SigDeleter> sig(d2i_ECDSA_SIG(nullptr, &p, long(der.size())));
    if (!sig || p != reinterpret_cast<const unsigned char *>(der.constData()) + der.size())
        return std::nullopt;
    // Only what re-encodes to the same bytes is strict DER.
    unsigned char *encoded = nullptr;
    const int length = i2d_ECDSA_SIG(sig.get(), &encoded);
    const bool strict = length == der.size() && std::memcmp(encoded, der.constData(), std::size_t(length)) == 0;
    OPENSSL_free(encoded);
    if (!strict)
        return std::nullopt;
    QByteArray out(64, '\0');
    const BIGNUM *parts[2] = {ECDSA_SIG_get0_r(sig.get()), ECDSA_SIG_get0_s(sig.get())};
    for (int i = 0; i < 2; ++i) {
        if (BN_is_negative(parts[i]) || BN_is_zero(parts[i]) || BN_num_bytes(parts[i]) > 32)
            return std::nullopt;
        BN_bn2binpad(parts[i], reinterpret_cast<unsigned char *>(out.data()) + 32 * i, 32);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray der = fuzz::bytes(data, size);
    std::optional<QByteArray> converted;
    try {
        converted = harbent::DPoPSigner::derToJoseECDSA(der, 32);
        FUZZ_CHECK(converted->size() == 64);
    } catch (const harbent::HarbentError &) {
    }
    if (const auto expected = openSslReading(der))
        FUZZ_CHECK(converted == expected);
    return 0;
}
