// Which logical elements of a tensor the checkpoint runner compares: all of
// them when the sample limit allows, else an even spread that keeps the first
// and the last element.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvel::diagnostic {

// Ascending indices into a tensor of `elements` values: i × (n − 1) / (L − 1)
// for i = 0..L−1 when the limit L is below n (a limit of 0 or 1 keeps only
// index 0), else every index.
std::vector<std::uint64_t> sample_indices(std::uint64_t elements, std::uint64_t limit);

}  // namespace quorvel::diagnostic
