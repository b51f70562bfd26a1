// A tensor's value on the host: its extents (outermost first) and one 32-bit
// float per element in row-major order, last axis fastest. The value count
// equals the product of the extents. Host values are kept in an ordered map
// keyed by graph value, so whoever walks it sees the ids in order.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "zur-codegen/graph/ids.hpp"

namespace quorvel::diagnostic {

struct HostTensor {
  std::vector<std::uint32_t> shape;
  std::vector<float> values;

  friend bool operator==(const HostTensor&, const HostTensor&) = default;
};

using HostValueMap = std::map<zur_codegen::graph::ValueId, HostTensor>;

// The product of the extents, in 64 bits (1 for rank 0).
std::uint64_t element_count(const std::vector<std::uint32_t>& shape);

}  // namespace quorvel::diagnostic
