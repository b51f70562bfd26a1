// Narrowing an integer where the program needs a smaller type (tile counts
// and tile ids in 16 bits, sizes in 32): a value the target cannot hold is an
// error the caller puts under its own context.
#pragma once

#include <concepts>
#include <expected>

#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace quorvel {

// "out of range integral type conversion attempted" when `value` does not fit.
template <std::integral To, std::integral From>
std::expected<To, zur_common::Error> convert_integer(From value) {
  if (auto converted = zur_common::checked_cast<To>(value)) return *converted;
  return std::unexpected(zur_common::Error::msg("out of range integral type conversion attempted"));
}

}  // namespace quorvel
