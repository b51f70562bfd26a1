// A wish that an output's last axis be produced in equal groups of whole
// blocks, as the consumers of a split-heads result read it. The candidate
// search builds it; plan expansion and the parallel-reduction grids read it.
#pragma once

#include <cstdint>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::candidates::demand {

struct GroupedOutputLayout {
  // The block width of the grouped axis; 16 as the search builds it.
  std::uint32_t column_block = 16;
  // At least 1.
  std::uint16_t groups = 1;

  friend bool operator==(const GroupedOutputLayout&, const GroupedOutputLayout&) = default;
};

// `GroupedOutputLayout { column_block: 16, groups: 12 }`.
void write_debug(zur_common::DebugWriter& w, const GroupedOutputLayout& layout);

}  // namespace zur_codegen::mid::candidates::demand
