// The attention kernels: softmax(scale · q kᵀ) v computed over blocks of keys
// with an online softmax, in binary32.
//
// The one-kernel form (`flash_attention_f16`) reads row-major F16 query, key
// and value matrices and writes the row-major F32 result. Choices of ours: it
// walks the keys in blocks of 64; per query row it keeps the running maximum
// m, the running sum l and the unnormalised output o; a block with scores s
// raises m to m' = max(m, max s), scales l and o by exp(m - m'), adds
// exp(s - m') and exp(s - m')·v, and the result is o / l.
//
// The blocked form splits this into per-block kernels around two matrix
// products. The softmax kernel reads one block's F16 scores (Amp(Left),
// rows × padded key columns), scales them by 1 / sqrt(head dimension) (the
// conversion, root and division each in binary32), masks the columns from
// the block's key count on, and writes, per row, the F16
// probabilities exp(s - m) relative to the block's own maximum m into the
// first padded-key-columns columns of its Amp(Left) output and, in the 16
// columns after them, the binary32 bits of m (columns +0, +1: low and high
// half) and of the block's sum l of the F16 probabilities (columns +2, +3);
// the rest is 0. The merge kernel folds a block's F16 product (Amp(Left),
// rows × padded value dimension) into an F32 accumulator holding, per row,
// the unnormalised output, the running maximum and the running sum; the
// first block starts it, the final block divides by the sum (into the
// accumulator's output columns, or into the F16 output). Rows of several
// matrices are stacked.
//
// The merge's row-major operands have the geometry the compiler gives the
// attention result: its last axis padded to a multiple of 16. So an F16
// output row is padded-value-dimension elements wide (the padding written
// 0), and an accumulator row (value dimension + 2 columns) is that count
// rounded up to 16; only the row count reaches the kernel at run time.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zur-sim/device/natives/kernels/shape_error.hpp"

namespace zur_sim::device::natives::kernels {

// The keys one online-softmax step of the one-kernel form takes.
inline constexpr std::uint32_t kFlashKeyBlock = 64;

struct FlashAttentionShape {
  std::uint32_t matrices = 1;
  std::uint32_t query_rows = 0;
  std::uint32_t key_rows = 0;
  std::uint32_t query_dimension = 0;
  std::uint32_t value_dimension = 0;
  float scale = 1.0f;
};

// q: matrices × query rows × query dimension; k: matrices × key rows × query
// dimension; v: matrices × key rows × value dimension; out: matrices × query
// rows × value dimension. At least one key row.
std::expected<void, ShapeError> flash_attention_f16(std::span<const std::uint16_t> q, std::span<const std::uint16_t> k,
                                                    std::span<const std::uint16_t> v, std::span<float> out,
                                                    const FlashAttentionShape& shape);

// The 16 columns after the probabilities.
inline constexpr std::uint32_t kSoftmaxStatisticsColumns = 16;

struct AttentionSoftmaxShape {
  std::uint32_t rows = 0;  // all matrices' rows
  std::uint32_t head_dimension = 0;
  std::uint32_t key_columns = 0;         // valid keys of this block
  std::uint32_t padded_key_columns = 0;  // the block's width (a multiple of 16)
};

// scores: rows × padded key columns, Amp(Left); out: rows × (padded key
// columns + 16), Amp(Left).
std::expected<void, ShapeError> attention_softmax_f16(std::span<const std::uint16_t> scores,
                                                      std::span<std::uint16_t> out, const AttentionSoftmaxShape& shape);

struct AttentionMergeShape {
  std::uint32_t rows = 0;
  std::uint32_t value_dimension = 0;
  std::uint32_t padded_value_dimension = 0;
  std::uint32_t key_block_columns = 0;
  bool initial = false;
  bool final_block = false;
};

// Elements per row of the F32 accumulator: value dimension + 2, padded to 16.
std::uint64_t attention_accumulator_row(const AttentionMergeShape& shape);

// Folds one block into the F32 accumulator (rows × `attention_accumulator_row`,
// row-major), in place; a final block leaves the normalised output in its
// first value-dimension columns.
std::expected<void, ShapeError> attention_merge_f32(std::span<const std::uint16_t> product,
                                                    std::span<const std::uint16_t> softmax,
                                                    std::span<float> accumulator, const AttentionMergeShape& shape);

// The final block with an F16 result: reads the accumulator of the earlier
// blocks (unless `initial`) and writes rows × padded value dimension,
// row-major, the padding columns 0.
std::expected<void, ShapeError> attention_merge_f16(std::span<const std::uint16_t> product,
                                                    std::span<const std::uint16_t> softmax,
                                                    std::span<const float> accumulator, std::span<std::uint16_t> out,
                                                    const AttentionMergeShape& shape);

}  // namespace zur_sim::device::natives::kernels
