// What one tile binds for one repeat: its loop-carried values (four shards
// sharing one storage), its loop-invariant inputs, and its inputs consumed one
// block per iteration, laid out `stride` bytes apart. A tile with nothing to
// bind still has a binding, so a repeat has one per tile.
#pragma once

#include <cstdint>
#include <vector>

#include "zur-codegen/low/graph/ids.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::low::graph {

struct RepeatCarried {
  // The outer shard holding the first iteration's value.
  BlockValueId initial;
  // The body shard the body reads.
  BlockValueId argument;
  // The body shard holding the next iteration's value.
  BlockValueId yield;
  // The outer shard receiving the final value.
  BlockValueId result;

  friend bool operator==(const RepeatCarried&, const RepeatCarried&) = default;
};

struct RepeatInvariant {
  BlockValueId input;
  BlockValueId argument;

  friend bool operator==(const RepeatInvariant&, const RepeatInvariant&) = default;
};

struct RepeatIterated {
  // One outer shard per iteration, in iteration order.
  std::vector<BlockValueId> blocks;
  BlockValueId argument;
  // The storage size of every block; iteration i reads the first block's
  // address plus i × stride.
  std::uint32_t stride = 0;
  std::uint32_t alignment = 0;

  friend bool operator==(const RepeatIterated&, const RepeatIterated&) = default;
};

struct BlockRepeatBinding {
  std::vector<RepeatCarried> carried;
  std::vector<RepeatInvariant> invariant;
  std::vector<RepeatIterated> iterated;
  std::uint16_t tile = 0;

  friend bool operator==(const BlockRepeatBinding&, const BlockRepeatBinding&) = default;
};

void write_debug(zur_common::DebugWriter& w, const RepeatCarried& carried);
void write_debug(zur_common::DebugWriter& w, const RepeatInvariant& invariant);
void write_debug(zur_common::DebugWriter& w, const RepeatIterated& iterated);
void write_debug(zur_common::DebugWriter& w, const BlockRepeatBinding& binding);

}  // namespace zur_codegen::low::graph
