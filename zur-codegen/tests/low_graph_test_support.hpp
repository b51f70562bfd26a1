// Hand-built tile graphs for the tile-level tests: shards, views, kernel runs,
// on-tile copies, repeats and a small sample graph on two tiles holding every
// kind of operation (a nested repeat included).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zur-codegen/low/graph/tile_graph.hpp"
#include "zur-codegen/mid/layout/layout.hpp"

namespace low_test {

namespace layout = zur_codegen::mid::layout;
namespace lg = zur_codegen::low::graph;
namespace mid = zur_codegen::mid;
using zur_codegen::graph::OperationId;

layout::TensorType f16_row_major(std::vector<std::uint32_t> shape);

// Extents [0, n) on axes 0, 1, ... without padding.
std::vector<layout::ShardExtent> whole(std::vector<std::uint32_t> dims);

lg::BlockValueId id(std::uint32_t index);

lg::ShardView view(std::uint32_t shard, std::vector<std::uint32_t> dims = {2, 8});

mid::MidValue mid_value(std::uint32_t index);

lg::BlockValue shard(std::uint32_t index, std::uint16_t tile, lg::ShardDefinition definition);

std::shared_ptr<const lg::KernelRunMetadata> gelu_metadata();

lg::KernelRun gelu_run(std::uint32_t input, std::uint32_t output);

zur_codegen::low::copy::CopyOperation<lg::BlockValueId> local_copy(std::uint32_t source,
                                                                  std::uint32_t destination,
                                                                  std::uint32_t bytes);

lg::BlockOperation exchange(std::uint32_t phase);
lg::BlockOperation kernel(std::uint16_t tile, std::uint32_t run);
lg::BlockOperation copy_op(std::uint16_t tile, std::uint32_t copy);
lg::BlockOperation checkpoint(std::uint8_t parity, std::uint32_t operation);

// One empty binding per tile, in tile order.
std::vector<lg::BlockRepeatBinding> empty_bindings(std::uint16_t tile_count);

lg::BlockOperation repeat(std::vector<lg::BlockRepeatBinding> bindings, std::vector<lg::BlockOperation> body,
                          std::uint32_t count, std::uint32_t operation = 9);

// Two tiles, two mid-level values of two shards each (value 0 is the input
// "x", value 1 the output) and an alias of shard 2 on tile 0. The body:
// exchange 0 (shard 0 to shard 3), the GELU run 0 on tile 0 (shard 0 into
// shard 2), copy 0 on tile 1 (shard 1 into shard 3), a repeat carrying shard
// 2 on tile 0 whose body runs kernel 1 on tile 0 and an inner repeat running
// copy 0 on tile 1, then a checkpoint.
lg::TileGraph sample_graph();

// The repeat at position `index` of `region`.
lg::BlockRepeat& repeat_at(lg::BlockRegion& region, std::size_t index);

}  // namespace low_test
