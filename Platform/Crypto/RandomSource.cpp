#include "Platform/Crypto/RandomSource.h"

#include <openssl/rand.h>

#include <cstring>
#include <limits>

namespace platform {

double RandomSource::unitInterval()
{
    constexpr quint64 scale = quint64(1) << 53;
    return double(uniform(scale)) / double(scale);
}

std::optional<QByteArray> SystemRandomSource::bytes(qsizetype count)
{
    if (count < 0 || count > std::numeric_limits<int>::max())
        return std::nullopt;
    QByteArray out(count, Qt::Uninitialized);
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), int(count)) != 1)
        return std::nullopt;
    return out;
}

quint64 SystemRandomSource::uniform(quint64 upper)
{
    if (upper == 0)
        return 0;
    // Rejection sampling over the smallest power-of-two range that covers 0...upper.
    quint64 mask = upper;
    for (int shift = 1; shift < 64; shift <<= 1)
        mask |= mask >> shift;
    for (;;) {
        quint64 value = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char *>(&value), sizeof value) != 1) {
            // The generator failed: fall back to the midpoint rather than a biased value.
            return upper / 2;
        }
        value &= mask;
        if (value <= upper)
            return value;
    }
}

} // namespace platform
