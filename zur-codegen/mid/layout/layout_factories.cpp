// The ready-made layouts declared with Layout. Every axis tiling built here has
// one padding group, a padding multiple equal to its block and no shard
// padding; the order of the axis tilings fixes the implied tile strides.
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "zur-codegen/mid/layout/layout.hpp"

namespace zur_codegen::mid::layout {
namespace {

// Tile counts are held in 16 bits, so 65535 is the largest that fits; the two tile-count helpers
// below multiply in 64 bits and compare with this limit before narrowing.
constexpr std::uint64_t kMaxTiles = std::numeric_limits<std::uint16_t>::max();

ElementOrder amp(AmpOrder order) { return ElementOrder{ElementOrder::Amp{order}}; }

ElementOrder block_major(BlockMajorOrder order) { return ElementOrder{ElementOrder::BlockMajor{order}}; }

// The grid's axis tilings with the blocked (column) axis on dimension
// `blocked` from the end and the row axis on `rows` from the end. The column
// partition's stride is 1 in row-major tile numbering, the row partition's 1
// in column-major numbering.
std::vector<AxisTiling> grid_axes(std::uint16_t blocked, std::uint16_t rows, std::uint32_t block,
                                  std::uint16_t row_partitions, std::uint16_t column_partitions, bool column_major) {
  // Both strides are explicit, so the listing order does not decide the numbering here. With 4 row
  // and 2 column partitions, row-major numbering gives column stride 1 and row stride 2, so tile 5
  // holds row partition 2, column partition 1. Column-major numbering gives row stride 1 and
  // column stride 4, so tile 5 holds row partition 1, column partition 1.
  return {plain_axis_tiling(from_end(blocked), column_partitions, block, Padding::Zero,
                            column_major ? row_partitions : std::uint16_t{1}),
          plain_axis_tiling(from_end(rows), row_partitions, 1, Padding::Reject,
                            column_major ? std::uint16_t{1} : column_partitions)};
}

// A result grid stored untransposed: the compact form for one column of
// 64-wide blocks over all tiles, else the general form.
std::vector<AxisTiling> output_grid_axes(std::uint32_t block, std::uint16_t tile_count,
                                         std::uint16_t row_partitions, std::uint16_t column_partitions,
                                         bool column_major) {
  // With one column partition the rows have stride 1 in either numbering, so `column_major` can be
  // ignored. The compact form puts shards on the same tiles as the general one but lists the rows
  // first and leaves the strides implied, so the two forms do not compare equal as tilings.
  if (row_partitions == tile_count && block == 64 && column_partitions == 1) {
    // Rows come first so that their implied stride is 1: row partition t lies on tile t.
    return {plain_axis_tiling(from_end(2), tile_count, 1, Padding::Reject, std::nullopt),
            plain_axis_tiling(from_end(1), 1, 64, Padding::Zero, std::nullopt)};
  }
  // The untransposed grid blocks the last dimension and cuts the rows on the one before it.
  return grid_axes(1, 2, block, row_partitions, column_partitions, column_major);
}

// The column stride is fixed at 1 even when there are replicas, while the row stride is implied as
// replicas × column partitions. With 2 replicas and 4 column partitions the row stride is 8: tiles
// 0 to 3 hold the four column partitions of row partition 0, and tiles 4 to 7 hold them again as
// the second replica.
std::vector<AxisTiling> storage_axes(std::uint16_t blocked, std::uint16_t rows, std::uint16_t row_block,
                                     std::uint32_t column_block_size, std::uint16_t column_partitions,
                                     std::uint16_t row_partitions) {
  return {plain_axis_tiling(from_end(blocked), column_partitions, column_block_size, Padding::Zero, 1),
          plain_axis_tiling(from_end(rows), row_partitions, row_block, Padding::Zero, std::nullopt)};
}

std::uint16_t storage_tile_count(std::uint16_t column_partitions, std::uint16_t row_partitions,
                                 std::uint16_t replicas) {
  // Widening the first factor makes the whole product 64-bit, where three 16-bit factors cannot
  // overflow.
  const std::uint64_t tiles = std::uint64_t{column_partitions} * row_partitions * replicas;
  // A product that does not fit yields 0, which cannot equal replicas × partitions, so such a
  // tiling breaks the tile count rule instead of wrapping to a plausible number. For example, 300
  // × 300 × 1 = 90000 gives 0.
  return tiles > kMaxTiles ? 0 : static_cast<std::uint16_t>(tiles);
}

std::uint16_t attention_tile_count(std::uint16_t outer_partitions, std::uint16_t row_partitions) {
  const std::uint64_t tiles = std::uint64_t{outer_partitions} * row_partitions;
  // Here an oversized product saturates instead of becoming 0: 256 × 256 = 65536 gives 65535,
  // which again differs from the true product.
  return static_cast<std::uint16_t>(tiles > kMaxTiles ? kMaxTiles : tiles);
}

}  // namespace

// Only the rows are cut. They are listed first, so their implied stride is 1 and tile t holds row
// partition t; the last dimension stays whole on each tile and is zero-padded to a multiple of
// `block`.
Layout Layout::amp_left(std::uint16_t block, std::uint16_t tile_count) {
  return tiled_layout(amp(AmpOrder::Left), MemoryClass::Zur21Standard, tile_count, 1,
                      {plain_axis_tiling(from_end(2), tile_count, 1, Padding::Reject, std::nullopt),
                       plain_axis_tiling(from_end(1), 1, block, Padding::Zero, std::nullopt)});
}

// The last dimension is cut over all tiles in steps of 64, four of the 16-wide column blocks, so
// no partition boundary splits a block. The rows stay whole and are padded to a multiple of
// `row_block`, matching the element order.
Layout Layout::block_major_matrix(std::uint16_t row_block, std::uint16_t tile_count) {
  return tiled_layout(block_major({BlockMajorOrder::Matrix{.row_block = row_block, .column_block = 16}}),
                      MemoryClass::Zur21Standard, tile_count, 1,
                      {plain_axis_tiling(from_end(1), tile_count, 64, Padding::Zero, 1),
                       plain_axis_tiling(from_end(2), 1, row_block, Padding::Zero, std::nullopt)});
}

// The tile count is passed in, not derived. With one replica it must equal row partitions × column
// partitions, such as 12 for a 6 × 2 grid.
Layout Layout::amp_output_grid(std::uint32_t block, std::uint16_t tile_count, std::uint16_t row_partitions,
                               std::uint16_t column_partitions, bool column_major) {
  return tiled_layout(amp(AmpOrder::Output), MemoryClass::Zur21Interleaved, tile_count, 1,
                      output_grid_axes(block, tile_count, row_partitions, column_partitions, column_major));
}

// Takes its axes from the same helper as amp_output_grid, so equal arguments put the same shards
// on the same tiles and only the element order differs.
Layout Layout::amp_left_result_grid(std::uint32_t block, std::uint16_t tile_count, std::uint16_t row_partitions,
                                    std::uint16_t column_partitions, bool column_major) {
  return tiled_layout(amp(AmpOrder::Left), MemoryClass::Zur21Interleaved, tile_count, 1,
                      output_grid_axes(block, tile_count, row_partitions, column_partitions, column_major));
}

// The blocked axis moves to the second-last dimension and the rows to the last. This goes straight
// to the general form, so strides are explicit even for a single column of 64-wide blocks.
Layout Layout::amp_transposed_output_grid(std::uint32_t block, std::uint16_t tile_count,
                                          std::uint16_t row_partitions, std::uint16_t column_partitions,
                                          bool column_major) {
  return tiled_layout(amp(AmpOrder::TransposedOutput), MemoryClass::Zur21Interleaved, tile_count, 1,
                      grid_axes(2, 1, block, row_partitions, column_partitions, column_major));
}

// Shares its axes with amp_transposed_output_grid and differs only in element order.
Layout Layout::amp_transposed_left_result_grid(std::uint32_t block, std::uint16_t tile_count,
                                               std::uint16_t row_partitions, std::uint16_t column_partitions,
                                               bool column_major) {
  return tiled_layout(amp(AmpOrder::TransposedLeft), MemoryClass::Zur21Interleaved, tile_count, 1,
                      grid_axes(2, 1, block, row_partitions, column_partitions, column_major));
}

// Both strides are implied: `replicas` for the inner partitions, then replicas × inner partitions
// for the rows. With 2 replicas, 3 inner and 4 row partitions the strides are 2 and 6 and the tile
// count must be 24; tile 9 holds inner partition 1 and row partition 1. Swapping the two entries
// would renumber the shards.
Layout Layout::amp_left_parallel_grid(std::uint16_t block, std::uint16_t tile_count, std::uint16_t row_partitions,
                                      std::uint16_t replicas, std::uint16_t inner_partitions) {
  return tiled_layout(amp(AmpOrder::Left), MemoryClass::Zur21Standard, tile_count, replicas,
                      {plain_axis_tiling(from_end(1), inner_partitions, block, Padding::Zero, std::nullopt),
                       plain_axis_tiling(from_end(2), row_partitions, 1, Padding::Reject, std::nullopt)});
}

// The same tile numbering as amp_left_parallel_grid with the two dimensions exchanged; inner
// partitions are still listed first.
Layout Layout::amp_transposed_left_parallel_grid(std::uint16_t block, std::uint16_t tile_count,
                                                 std::uint16_t row_partitions, std::uint16_t replicas,
                                                 std::uint16_t inner_partitions) {
  return tiled_layout(amp(AmpOrder::TransposedLeft), MemoryClass::Zur21Standard, tile_count, replicas,
                      {plain_axis_tiling(from_end(2), inner_partitions, block, Padding::Zero, std::nullopt),
                       plain_axis_tiling(from_end(1), row_partitions, 1, Padding::Reject, std::nullopt)});
}

// The tile count is derived from the partitions and replicas, so the caller cannot pass a
// mismatched one. `row_block` serves both the element order and the row tiling, which keeps shard
// rows in whole blocks.
Layout Layout::block_major_matrix_storage(std::uint16_t row_block, std::uint32_t column_block_size,
                                          std::uint16_t column_partitions, std::uint16_t row_partitions,
                                          std::uint16_t replicas, MemoryClass memory_class) {
  return tiled_layout(block_major({BlockMajorOrder::Matrix{.row_block = row_block, .column_block = 16}}), memory_class,
                      storage_tile_count(column_partitions, row_partitions, replicas), replicas,
                      storage_axes(1, 2, row_block, column_block_size, column_partitions, row_partitions));
}

// Exchanges the two dimensions of block_major_matrix_storage and uses the transposed element
// order, with the same tile count and strides.
Layout Layout::transposed_block_major_matrix_storage(std::uint16_t row_block, std::uint32_t column_block_size,
                                                     std::uint16_t column_partitions, std::uint16_t row_partitions,
                                                     std::uint16_t replicas, MemoryClass memory_class) {
  return tiled_layout(block_major({BlockMajorOrder::TransposedMatrix{.row_block = row_block, .column_block = 16}}),
                      memory_class, storage_tile_count(column_partitions, row_partitions, replicas), replicas,
                      storage_axes(2, 1, row_block, column_block_size, column_partitions, row_partitions));
}

// The outer partition varies fastest. With 2 outer and 3 row partitions, tile 5 holds outer
// partition 5 % 2 = 1 and row partition 5 / 2 = 2. The last dimension is not cut, only zero-padded
// to a multiple of 16.
Layout Layout::attention_key(std::uint16_t outer_partitions, std::uint16_t row_partitions) {
  return tiled_layout(amp(AmpOrder::TransposedRight), MemoryClass::Zur21Standard,
                      attention_tile_count(outer_partitions, row_partitions), 1,
                      {plain_axis_tiling(from_end(3), outer_partitions, 1, Padding::Reject, 1),
                       plain_axis_tiling(from_end(2), row_partitions, 64, Padding::Zero, outer_partitions),
                       plain_axis_tiling(from_end(1), 1, 16, Padding::Zero, std::nullopt)});
}

// The explicit strides give the same numbering as attention_key although the rows are listed
// first; implied strides would make the rows vary fastest. Rows are cut in steps of 1 here, not
// 64.
Layout Layout::attention_output(std::uint16_t outer_partitions, std::uint16_t row_partitions) {
  return tiled_layout(ElementOrder{ElementOrder::RowMajor{}}, MemoryClass::Zur21Standard,
                      attention_tile_count(outer_partitions, row_partitions), 1,
                      {plain_axis_tiling(from_end(2), row_partitions, 1, Padding::Reject, outer_partitions),
                       plain_axis_tiling(from_end(3), outer_partitions, 1, Padding::Reject, 1),
                       plain_axis_tiling(from_end(1), 1, 16, Padding::Zero, std::nullopt)});
}

}  // namespace zur_codegen::mid::layout
