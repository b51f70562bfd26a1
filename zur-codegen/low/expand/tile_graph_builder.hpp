// The state of one tile expansion: the growing tables of the tile graph, the
// shards of every mid-level value, the shared kernel-run descriptions, the
// shards that borrow another shard's bytes, and the expansion cache. The
// expansion steps extend it; its tables then move into the graph. Every shard
// is appended through `push_shard`, which refuses ids beyond 32 bits.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <vector>

#include "zur-codegen/low/copy/copy_operation.hpp"
#include "zur-codegen/low/expand/cache/expansion_cache.hpp"
#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/graph/block_value.hpp"
#include "zur-codegen/low/graph/exchange_phase.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/graph/kernel_run.hpp"
#include "zur-codegen/low/graph/shard_view.hpp"
#include "zur-codegen/mid/mid_program.hpp"

namespace zur_codegen::low::expand {

struct TileGraphBuilder {
  // The caller's cache; a fresh enabled one until replaced.
  std::shared_ptr<cache::ExpansionCache> cache;
  // Per mid-level value (index = MidValueId), its storage group.
  std::vector<std::uint32_t> storage_groups;
  std::vector<graph::BlockValue> values;
  // Per mid-level value, its shards in creation order; empty when unused.
  std::vector<std::vector<graph::BlockValueId>> blocks;
  std::vector<graph::ExchangePhase> exchange_phases;
  std::vector<graph::KernelRun> kernel_runs;
  std::vector<copy::CopyOperation<graph::BlockValueId>> copies;
  // Every kernel-run description made so far, for reuse.
  std::vector<std::shared_ptr<const graph::KernelRunMetadata>> metadata;
  // Shards without storage of their own, and the view holding their bytes.
  std::map<graph::BlockValueId, graph::ShardView> view_aliases;
  // Per mid-level value, whether its shards must keep storage of their own:
  // program outputs (the host reads their storage) and the values a repeat
  // binds. A copy never turns such a shard into a view alias. Values past
  // the list may be aliased.
  std::vector<bool> own_storage;
  std::uint16_t tile_count = 0;

  // Cuts every value that an input, an output or an operation (at any
  // repeat depth) mentions into the shards of its layout, each on its layout
  // tile rotated by the value's tile offset. The first layout or push failure
  // in value order is returned; EmptyTileGroup for a program without tiles,
  // UnknownValue for a value id outside the program. Also marks the values
  // that must keep storage of their own.
  static std::expected<TileGraphBuilder, ExpansionError> create(const mid::MidProgram& program);

  // Appends `value` with its id set to its index; IdOverflow when the index
  // does not fit 32 bits.
  std::expected<graph::BlockValueId, ExpansionError> push_shard(graph::BlockValue value);
};

}  // namespace zur_codegen::low::expand
