// Decimal integer text as the command line reads it: ASCII digits after an
// optional sign ("+", and "-" only for signed types), nothing trimmed, no other
// bases or separators, and the value exactly within the target type.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <string_view>
#include <type_traits>

#include "zur-common/checked.hpp"

namespace quorvel {

enum class DecimalError : std::uint8_t { Empty, InvalidDigit, TooLarge, TooSmall };

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target type".
std::string_view message(DecimalError error);

// Digits are taken left to right: the first non-digit or the first overflow decides the error.
template <std::integral T>
std::expected<T, DecimalError> parse_decimal(std::string_view text) {
  if (text.empty()) return std::unexpected(DecimalError::Empty);
  bool negative = false;
  if (text.front() == '+') {
    text.remove_prefix(1);
  } else if (std::is_signed_v<T> && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::unexpected(DecimalError::InvalidDigit);
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(DecimalError::InvalidDigit);
    const auto digit = static_cast<T>(c - '0');
    auto shifted = zur_common::checked_mul<T>(value, T{10});
    auto next = shifted ? (negative ? zur_common::checked_sub<T>(*shifted, digit)
                                    : zur_common::checked_add<T>(*shifted, digit))
                        : std::nullopt;
    if (!next) return std::unexpected(negative ? DecimalError::TooSmall : DecimalError::TooLarge);
    value = *next;
  }
  return value;
}

}  // namespace quorvel
