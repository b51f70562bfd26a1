/*
 * Prices an on-tile copy by its pattern, rounding partial 8-byte units and partial groups of six
 * rows up.
 */
#include "zur-codegen/estimate/program/local_copy_cycles.hpp"

#include <variant>

#include "zur-common/checked.hpp"

namespace zur_codegen::estimate::program {

namespace {

constexpr std::uint64_t kStartCycles = 288;

}  // namespace

std::uint64_t local_copy_cycles(const low::copy::CopyOperation<low::graph::BlockValueId>& copy) {
  using zur_common::div_ceil;
  if (const auto* strided = std::get_if<low::copy::CopyPattern::Strided>(&copy.pattern.value)) {
    const std::uint64_t row = 6 * div_ceil<std::uint64_t>(strided->row_bytes, 8) + 5;
    // For example, 7 rows of 20 bytes give row = 6 * 3 + 5 = 23 and a total of 6 * 2 * 23 + 288 =
    // 564.
    return 6 * div_ceil<std::uint64_t>(strided->rows, 6) * row + kStartCycles;
  }
  return div_ceil<std::uint64_t>(copy.bytes, 8) + kStartCycles;
}

}  // namespace zur_codegen::estimate::program
