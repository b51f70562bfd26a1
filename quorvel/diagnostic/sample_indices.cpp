/*
 * Spreads sample indices evenly over a tensor in strictly ascending order; zero elements give an
 * empty list.
 */
#include "quorvel/diagnostic/sample_indices.hpp"

namespace quorvel::diagnostic {

std::vector<std::uint64_t> sample_indices(std::uint64_t elements, std::uint64_t limit) {
  if (limit < 1) limit = 1;
  std::vector<std::uint64_t> indices;
  if (limit >= elements) {
    indices.reserve(elements);
    for (std::uint64_t i = 0; i < elements; ++i) indices.push_back(i);
    return indices;
  }
  // Returns before the loop would divide by limit − 1 = 0.
  if (limit == 1) return {0};
  indices.reserve(limit);
  // In 128 bits: i × (n − 1) overflows 64 bits for tensors beyond 2^32 elements.
  for (std::uint64_t i = 0; i < limit; ++i) {
    // Ten elements with limit 4 give 0, 3, 6 and 9.
    const unsigned __int128 spread = static_cast<unsigned __int128>(i) * (elements - 1) / (limit - 1);
    indices.push_back(static_cast<std::uint64_t>(spread));
  }
  return indices;
}

}  // namespace quorvel::diagnostic
