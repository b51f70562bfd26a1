// A value of a mid-level program: its concrete tensor type, the graph value it
// stands for, the storage group it shares storage with, and the rotation of
// its tile ownership (a shard on layout tile j lives on program tile
// (j + tile_offset) mod the program's tile count).
#pragma once

#include <cstdint>
#include <string>

#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/mid_value_id.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid {

struct MidValue {
  // Its own index in the program's values.
  MidValueId id;
  std::uint16_t tile_offset = 0;
  layout::TensorType tensor_type;
  // A value derived by a conversion keeps the origin of its source.
  graph::ValueId origin;
  // A new value is its own group; a derived value inherits its source's.
  MidValueId storage_group;
};

// A program input: the graph input's name and kind, and the value holding it.
struct MidInput {
  std::string name;
  graph::GraphInputKind kind = graph::GraphInputKind::Host;
  MidValueId value;
};

void write_debug(zur_common::DebugWriter& w, const MidValue& value);
void write_debug(zur_common::DebugWriter& w, const MidInput& input);

}  // namespace zur_codegen::mid
