/*
 * Serves scripted results to code that takes a RandomSource: bytes() honours a one-shot failure
 * first, then queued arrays in order, then the counting pattern.
 */
#pragma once

#include "Platform/Crypto/RandomSource.h"

#include <deque>

namespace platform {

// Deterministic randomness for tests: scripted answers first, then a counting pattern
// (bytes 0, 1, 2, ... continuing across calls; uniform gives `upper`'s scripted fraction or 0).
class FakeRandomSource final : public RandomSource {
public:
    void queueBytes(QByteArray bytes) { m_bytes.push_back(std::move(bytes)); }
    void queueUniform(quint64 value) { m_uniform.push_back(value); }
    void failNextBytes() { m_failNext = true; }

    std::optional<QByteArray> bytes(qsizetype count) override
    {
        if (m_failNext || count < 0) {
            m_failNext = false;
            return std::nullopt;
        }
        // A queued array is returned whole, whatever `count` asks for, and leaves the counter
        // where it was.
        if (!m_bytes.empty()) {
            QByteArray out = m_bytes.front();
            m_bytes.pop_front();
            return out;
        }
        QByteArray out(count, Qt::Uninitialized);
        // The counter is an unsigned char, so it wraps from 255 to 0; two calls of bytes(3) give
        // 00 01 02, then 03 04 05.
        for (qsizetype i = 0; i < count; ++i)
            out[i] = char(m_counter++);
        return out;
    }

    quint64 uniform(quint64 upper) override
    {
        if (m_uniform.empty())
            return 0;
        const quint64 value = m_uniform.front();
        m_uniform.pop_front();
        // A queued 10 with upper 7 gives 7.
        return value > upper ? upper : value;
    }

private:
    std::deque<QByteArray> m_bytes;
    std::deque<quint64> m_uniform;
    unsigned char m_counter = 0;
    bool m_failNext = false;
};

} // namespace platform
