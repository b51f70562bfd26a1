/*
 * Multiplies a tensor's extents in 64 bits; one zero extent makes the count zero.
 */
#include "quorvel/diagnostic/host_tensor.hpp"

namespace quorvel::diagnostic {

std::uint64_t element_count(const std::vector<std::uint32_t>& shape) {
  std::uint64_t n = 1;
  for (std::uint32_t d : shape) n *= d;
  return n;
}

}  // namespace quorvel::diagnostic
