// A program input of the tile graph: its name and kind, the mid-level value
// holding it and that value's shards in creation order.
#pragma once

#include <string>
#include <vector>

#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/mid/mid_value_id.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::low::graph {

struct ProgramInput {
  std::string name;
  mid::MidValueId value;
  zur_codegen::graph::GraphInputKind kind = zur_codegen::graph::GraphInputKind::Host;
  std::vector<BlockValueId> shards;

  friend bool operator==(const ProgramInput&, const ProgramInput&) = default;
};

void write_debug(zur_common::DebugWriter& w, const ProgramInput& input);

}  // namespace zur_codegen::low::graph
