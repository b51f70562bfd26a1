// Checked and saturating integer arithmetic. Sizes and addresses are 32-bit
// and report overflow instead of wrapping; 64-bit estimates saturate.
#pragma once

#include <concepts>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

namespace zur_common {

template <std::integral T>
constexpr std::optional<T> checked_add(T a, T b) {
  T r{};
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::integral T>
constexpr std::optional<T> checked_sub(T a, T b) {
  T r{};
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::integral T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T r{};
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Integer conversion that refuses values the target cannot hold.
template <std::integral To, std::integral From>
constexpr std::optional<To> checked_cast(From v) {
  if (!std::in_range<To>(v)) return std::nullopt;
  return static_cast<To>(v);
}

template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) {
  T r{};
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}

template <std::unsigned_integral T>
constexpr T saturating_sub(T a, T b) {
  return a > b ? static_cast<T>(a - b) : T{0};
}

template <std::unsigned_integral T>
constexpr T saturating_mul(T a, T b) {
  T r{};
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}

// Narrows to T, clamping at T's maximum.
template <std::unsigned_integral To, std::unsigned_integral From>
constexpr To saturating_cast(From v) {
  return std::in_range<To>(v) ? static_cast<To>(v) : std::numeric_limits<To>::max();
}

// ceil(a / b) for b > 0, without overflowing near the top of the range.
template <std::unsigned_integral T>
constexpr T div_ceil(T a, T b) {
  return static_cast<T>(a / b + (a % b != 0 ? 1 : 0));
}

}  // namespace zur_common
