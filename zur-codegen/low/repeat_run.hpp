// One repeat as one tile runs it: the tile's bindings, its projection of the
// repeat body, why the repeat exists and how many iterations it runs.
#pragma once

#include <cstdint>
#include <vector>

#include "zur-codegen/low/graph/block_repeat_binding.hpp"
#include "zur-codegen/low/graph/work_provenance.hpp"
#include "zur-codegen/low/tile_work.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::low {

struct RepeatRun {
  std::vector<graph::RepeatCarried> carried;
  std::vector<graph::RepeatInvariant> invariant;
  std::vector<graph::RepeatIterated> iterated;
  // Its `tile` is the binding's.
  TileWorkList body;
  graph::WorkProvenance provenance;
  std::uint32_t count = 0;

  friend bool operator==(const RepeatRun&, const RepeatRun&) = default;
};

void write_debug(zur_common::DebugWriter& w, const RepeatRun& run);

}  // namespace zur_codegen::low
