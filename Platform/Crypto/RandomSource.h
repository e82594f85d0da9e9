#pragma once

#include <QByteArray>

#include <optional>

namespace platform {

// Cryptographically secure random numbers. Any thread.
class RandomSource {
public:
    virtual ~RandomSource() = default;

    // `count` random bytes, or nothing when the system's generator fails (or count < 0).
    virtual std::optional<QByteArray> bytes(qsizetype count) = 0;
    // A uniform integer in 0...upper, both ends included.
    virtual quint64 uniform(quint64 upper) = 0;

    // A uniform fraction r = k / 2^53 for k uniform in 0...2^53: 0 <= r <= 1.
    double unitInterval();
};

// The system generator (OpenSSL's CSPRNG).
class SystemRandomSource final : public RandomSource {
public:
    std::optional<QByteArray> bytes(qsizetype count) override;
    quint64 uniform(quint64 upper) override;
};

} // namespace platform
