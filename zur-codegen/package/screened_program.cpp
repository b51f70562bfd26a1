/*
 * Gives exchange-row sizes in bytes, either read straight from a footprint or computed from word
 * and fragment counts with arithmetic that clamps.
 */
#include "zur-codegen/package/screened_program.hpp"

#include <limits>

namespace zur_codegen::package {

namespace {

// Once a step clamps, the later ones stay at this maximum, so a huge estimate never wraps to a
// small one.
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kSaturated : product;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kSaturated : sum;
}

}  // namespace

std::uint64_t estimated_row_bytes(const estimate::exchange_storage::ProgramFootprint& footprint) {
  return footprint.estimated_row_bytes;
}

std::uint64_t estimated_row_bytes_from_words(std::uint64_t words, std::uint64_t fragments_per_tile) {
  // With 100 words and 2 fragments this is 4 × (100 + 18) = 472 bytes.
  return saturating_multiply(4, saturating_add(words, saturating_multiply(9, fragments_per_tile)));
}

}  // namespace zur_codegen::package
