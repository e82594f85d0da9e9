#pragma once

#include <QJsonValue>
#include <QMetaType>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <concepts>
#include <limits>
#include <optional>
#include <utility>

// Integers out of JSON numbers. A peer can send any double (or, through Qt, any 64-bit integer
// literal), and converting a double outside the target type is undefined behaviour, so every
// narrowing goes through these two instead of a cast at the call site.
namespace platform::json {

namespace detail {

// 2^digits: one past the type's largest value, exact as a double (the largest value itself is
// not, for 64-bit types, and rounds up to this).
template <std::integral T>
constexpr double endOfRange()
{
    return double(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
}

// Qt keeps an integer literal that fits in 64 bits as that integer; its toDouble() may have
// rounded it (2^53 + 1, 2^63 - 1), so such a value is judged by the integer.
inline std::optional<qint64> heldInteger(const QJsonValue &value)
{
    if (value.toVariant().typeId() != QMetaType::LongLong)
        return std::nullopt;
    return value.toInteger();
}

} // namespace detail

// A JSON number that is exactly a whole number within [min, max]; none for anything else:
// fractions, NaN, the infinities, values past either bound, and what is not a number.
template <std::integral T>
std::optional<T> exactInteger(const QJsonValue &value, T min = std::numeric_limits<T>::min(),
                              T max = std::numeric_limits<T>::max())
{
    if (!value.isDouble())
        return std::nullopt;
    if (const auto held = detail::heldInteger(value)) {
        if (std::cmp_less(*held, min) || std::cmp_greater(*held, max))
            return std::nullopt;
        return static_cast<T>(*held);
    }
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number
        || number < double(std::numeric_limits<T>::min()) || number >= detail::endOfRange<T>())
        return std::nullopt;
    const T n = static_cast<T>(number);
    if (n < min || n > max)
        return std::nullopt;
    return n;
}

// A JSON number truncated towards zero and saturated to [min, max], the infinities included;
// none for NaN and for what is not a number.
template <std::integral T>
std::optional<T> saturatedInteger(const QJsonValue &value, T min = std::numeric_limits<T>::min(),
                                  T max = std::numeric_limits<T>::max())
{
    if (!value.isDouble())
        return std::nullopt;
    if (const auto held = detail::heldInteger(value))
        return std::cmp_less(*held, min) ? min : std::cmp_greater(*held, max) ? max : static_cast<T>(*held);
    const double number = value.toDouble();
    if (std::isnan(number))
        return std::nullopt;
    const double whole = std::trunc(number);
    if (whole < double(std::numeric_limits<T>::min()))
        return min;
    if (whole >= detail::endOfRange<T>())
        return max;
    return std::clamp(static_cast<T>(whole), min, max);
}

} // namespace platform::json
