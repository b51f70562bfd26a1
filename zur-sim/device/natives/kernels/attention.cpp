/*
 * Computes softmax attention in two ways. flash_attention_f16 goes from queries, keys and values
 * to the result in one call, while attention_softmax_f16 and the two merges work in stages, one
 * block of key columns at a time. Both keep partial sums relative to the largest score so far and
 * rescale them when a later block raises it. The softmax stage stores each row's maximum and sum
 * behind its probabilities, where the merges read them, and a float accumulator carries output,
 * maximum and sum from block to block. Dividing by the sum comes last.
 */
#include "zur-sim/device/natives/kernels/attention.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "zur-sim/device/natives/kernels/formats.hpp"
#include "zur-sim/device/natives/kernels/matrix_coordinates.hpp"

namespace zur_sim::device::natives::kernels {

namespace {

// Reads the first `count` values without a bounds check, so callers compare the span sizes with
// the shape beforehand.
std::vector<float> widen_halves(std::span<const std::uint16_t> values, std::size_t count) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = f32_from_f16(values[i]);
  return out;
}

// Position of (row, column) in an F16 Amp(Left) matrix of `rows` rows.
std::size_t amp_left_index(std::uint32_t rows, std::uint32_t row, std::uint32_t column) {
  // Columns are stored in groups of 16, each group holding its 16 values for row 0, then row 1 and
  // so on. With 4 rows, row 2 and column 17 give (1 * 4 + 2) * 16 + 1 = 97.
  return (static_cast<std::size_t>(column / 16) * rows + row) * 16 + column % 16;
}

// Takes the low half first, the order in which attention_softmax_f16 writes it: 1.0f is 0x3F800000
// and arrives as 0x0000, 0x3F80.
float read_bits(std::span<const std::uint16_t> halves) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(halves[0]) | (static_cast<std::uint32_t>(halves[1]) << 16));
}

// The block's statistics of one row, from the softmax output.
struct BlockStatistics {
  float maximum = 0;
  float sum = 0;
};

// The statistics sit in the four columns behind the `kb` key columns: the maximum in the first
// two, the sum in the last two. `kb` has to be the padded width the softmax was written with, or
// score columns would be read as statistics.
BlockStatistics block_statistics(std::span<const std::uint16_t> softmax, std::uint32_t rows, std::uint32_t kb,
                                 std::uint32_t row) {
  const std::uint16_t halves[4] = {softmax[amp_left_index(rows, row, kb)], softmax[amp_left_index(rows, row, kb + 1)],
                                   softmax[amp_left_index(rows, row, kb + 2)],
                                   softmax[amp_left_index(rows, row, kb + 3)]};
  return {read_bits(std::span(halves, 2)), read_bits(std::span(halves + 2, 2))};
}

std::expected<void, ShapeError> check_merge(std::span<const std::uint16_t> product,
                                            std::span<const std::uint16_t> softmax, const AttentionMergeShape& shape) {
  // The layout needs whole groups of 16 columns. With 20 columns and 4 rows, row 3 and column 19
  // would index 115, beyond the 80 elements that the size check below asks for.
  if (shape.value_dimension > shape.padded_value_dimension || shape.padded_value_dimension % 16 != 0 ||
      shape.key_block_columns % 16 != 0) {
    return std::unexpected(ShapeError::parameter());
  }
  // Widened so that the size products below are formed in 64 bits.
  const std::uint64_t rows = shape.rows;
  if (product.size() < rows * shape.padded_value_dimension ||
      softmax.size() < rows * (shape.key_block_columns + kSoftmaxStatisticsColumns)) {
    return std::unexpected(ShapeError::span_size());
  }
  return {};
}

// Folds one row of a block into (output, maximum, sum) and returns them.
void fold_row(std::span<const std::uint16_t> product, std::uint32_t rows, std::uint32_t row,
              const BlockStatistics& block, bool initial, std::span<float> output, float& maximum, float& sum) {
  // The first block overwrites output, maximum and sum without reading them, so the accumulator
  // needs no clearing beforehand.
  if (initial) {
    for (std::uint32_t c = 0; c < output.size(); ++c) output[c] = f32_from_f16(product[amp_left_index(rows, row, c)]);
    maximum = block.maximum;
    sum = block.sum;
    return;
  }
  // Brings both sides to the larger maximum before adding them. For finite maxima one factor is 1
  // and the other at most 1, so rescaling cannot overflow: maxima of 2 and 5 give exp(-3) for the
  // old part and 1 for the block.
  const float next = std::max(maximum, block.maximum);
  const float old_factor = std::exp(maximum - next);
  const float block_factor = std::exp(block.maximum - next);
  for (std::uint32_t c = 0; c < output.size(); ++c) {
    output[c] = output[c] * old_factor + f32_from_f16(product[amp_left_index(rows, row, c)]) * block_factor;
  }
  sum = sum * old_factor + block.sum * block_factor;
  maximum = next;
}

}  // namespace

std::expected<void, ShapeError> flash_attention_f16(std::span<const std::uint16_t> q, std::span<const std::uint16_t> k,
                                                    std::span<const std::uint16_t> v, std::span<float> out,
                                                    const FlashAttentionShape& shape) {
  const std::uint64_t m = shape.matrices;
  const std::uint32_t d = shape.query_dimension;
  const std::uint32_t dv = shape.value_dimension;
  // Without keys there is no distribution to average over.
  if (shape.key_rows == 0) return std::unexpected(ShapeError::parameter());
  if (q.size() < m * shape.query_rows * d || k.size() < m * shape.key_rows * d || v.size() < m * shape.key_rows * dv ||
      out.size() < m * shape.query_rows * dv) {
    return std::unexpected(ShapeError::span_size());
  }
  std::vector<float> scores(kFlashKeyBlock);
  std::vector<float> output(dv);
  for (std::uint64_t matrix = 0; matrix < m; ++matrix) {
    const std::vector<float> keys =
        widen_halves(k.subspan(matrix * shape.key_rows * d), std::size_t{shape.key_rows} * d);
    const std::vector<float> values =
        widen_halves(v.subspan(matrix * shape.key_rows * dv), std::size_t{shape.key_rows} * dv);
    for (std::uint32_t r = 0; r < shape.query_rows; ++r) {
      const std::vector<float> query = widen_halves(q.subspan((matrix * shape.query_rows + r) * d), d);
      // With minus infinity as the start, the first block's rescaling factor is exp(-infinity) = 0
      // and only multiplies zeros, so that block needs no case of its own.
      float maximum = -std::numeric_limits<float>::infinity();
      float sum = 0.0f;
      std::fill(output.begin(), output.end(), 0.0f);
      for (std::uint32_t start = 0; start < shape.key_rows; start += kFlashKeyBlock) {
        const std::uint32_t length = std::min(kFlashKeyBlock, shape.key_rows - start);
        float block_maximum = -std::numeric_limits<float>::infinity();
        for (std::uint32_t j = 0; j < length; ++j) {
          float dot = 0.0f;
          for (std::uint32_t c = 0; c < d; ++c) dot += query[c] * keys[std::size_t{start + j} * d + c];
          scores[j] = dot * shape.scale;
          block_maximum = std::max(block_maximum, scores[j]);
        }
        // The block's maximum is known before any weight is formed, which keeps each exponent at
        // or below 0. What was summed so far is relative to the old maximum and is moved to the
        // new one: going from 1 to 3 multiplies it by exp(-2).
        const float next = std::max(maximum, block_maximum);
        const float factor = std::exp(maximum - next);
        sum *= factor;
        for (float& o : output) o *= factor;
        for (std::uint32_t j = 0; j < length; ++j) {
          const float e = std::exp(scores[j] - next);
          sum += e;
          const float* row = values.data() + std::size_t{start + j} * dv;
          for (std::uint32_t c = 0; c < dv; ++c) output[c] += e * row[c];
        }
        maximum = next;
      }
      float* target = out.data() + (matrix * shape.query_rows + r) * dv;
      // Output and sum carry the same scaling by the maximum, so it cancels here. With finite
      // scores the largest one weighs exactly 1, which keeps the sum at 1 or more.
      for (std::uint32_t c = 0; c < dv; ++c) target[c] = output[c] / sum;
    }
  }
  return {};
}

std::expected<void, ShapeError> attention_softmax_f16(std::span<const std::uint16_t> scores,
                                                      std::span<std::uint16_t> out,
                                                      const AttentionSoftmaxShape& shape) {
  const std::uint32_t kb = shape.padded_key_columns;
  // No key columns would leave the maximum at minus infinity, and a head dimension of 0 would make
  // the scale infinite.
  if (kb % 16 != 0 || shape.key_columns > kb || shape.key_columns == 0 || shape.head_dimension == 0) {
    return std::unexpected(ShapeError::parameter());
  }
  const std::uint32_t width = kb + kSoftmaxStatisticsColumns;
  if (scores.size() < std::uint64_t{shape.rows} * kb || out.size() < std::uint64_t{shape.rows} * width) {
    return std::unexpected(ShapeError::span_size());
  }
  const float scale = 1.0f / std::sqrt(static_cast<float>(shape.head_dimension));
  std::vector<float> row(shape.key_columns);
  for (std::uint32_t r = 0; r < shape.rows; ++r) {
    float maximum = -std::numeric_limits<float>::infinity();
    for (std::uint32_t c = 0; c < shape.key_columns; ++c) {
      row[c] = f32_from_f16(scores[amp_left_index(shape.rows, r, c)]) * scale;
      // A NaN score does not move the maximum, but it still enters the exponential below as NaN.
      if (!std::isnan(row[c])) maximum = std::max(maximum, row[c]);
    }
    float sum = 0.0f;
    // Clears the full width first, so the padding columns from key_columns up to `kb` hold weight
    // 0.
    for (std::uint32_t c = 0; c < width; ++c) out[amp_left_index(shape.rows, r, c)] = 0;
    for (std::uint32_t c = 0; c < shape.key_columns; ++c) {
      // Not yet divided by the sum: the largest finite score gets 1, and the merges normalize once
      // the blocks are combined.
      const std::uint16_t probability = f16_from_f32(std::exp(row[c] - maximum));
      out[amp_left_index(shape.rows, r, c)] = probability;
      // Adds the probability as rounded to F16, so the sum matches the weights actually stored and
      // not the exact exponentials.
      sum += f32_from_f16(probability);
    }
    // Maximum and sum are kept as raw binary32 bits over two halfwords each, which avoids rounding
    // them to F16. These four columns must not be converted as F16 numbers.
    const auto maximum_bits = std::bit_cast<std::uint32_t>(maximum);
    const auto sum_bits = std::bit_cast<std::uint32_t>(sum);
    out[amp_left_index(shape.rows, r, kb)] = static_cast<std::uint16_t>(maximum_bits);
    out[amp_left_index(shape.rows, r, kb + 1)] = static_cast<std::uint16_t>(maximum_bits >> 16);
    out[amp_left_index(shape.rows, r, kb + 2)] = static_cast<std::uint16_t>(sum_bits);
    out[amp_left_index(shape.rows, r, kb + 3)] = static_cast<std::uint16_t>(sum_bits >> 16);
  }
  return {};
}

// Floats per accumulator row: the values, then the maximum and the sum, rounded up to a multiple
// of 16. 14 values take 16 floats, 15 take 32.
std::uint64_t attention_accumulator_row(const AttentionMergeShape& shape) {
  return (std::uint64_t{shape.value_dimension} + 2 + 15) / 16 * 16;
}

// Folds one block into the accumulator in place. The caller sets `initial` on the first block and
// `final_block` on the last, and keeps the same shape in between, since the row stride follows
// from value_dimension.
std::expected<void, ShapeError> attention_merge_f32(std::span<const std::uint16_t> product,
                                                    std::span<const std::uint16_t> softmax,
                                                    std::span<float> accumulator, const AttentionMergeShape& shape) {
  if (auto ok = check_merge(product, softmax, shape); !ok) return ok;
  const std::uint64_t stride = attention_accumulator_row(shape);
  if (accumulator.size() < shape.rows * stride) return std::unexpected(ShapeError::span_size());
  for (std::uint32_t r = 0; r < shape.rows; ++r) {
    const std::span<float> row = accumulator.subspan(r * stride, stride);
    const BlockStatistics block = block_statistics(softmax, shape.rows, shape.key_block_columns, r);
    // Maximum and sum are passed by reference to the two slots behind the values, so fold_row
    // updates them for the next block.
    fold_row(product, shape.rows, r, block, shape.initial, row.first(shape.value_dimension), row[shape.value_dimension],
             row[shape.value_dimension + 1]);
    // After this division the row holds averages and no longer weighted sums, so a further merge
    // into it has to start over with `initial`.
    if (shape.final_block) {
      for (std::uint32_t c = 0; c < shape.value_dimension; ++c) row[c] = row[c] / row[shape.value_dimension + 1];
    }
  }
  return {};
}

// Folds in one block and always finishes: it divides by the sum and rounds to F16, whatever
// `final_block` says. The accumulator is only read, and it may be empty when `initial` is set.
std::expected<void, ShapeError> attention_merge_f16(std::span<const std::uint16_t> product,
                                                    std::span<const std::uint16_t> softmax,
                                                    std::span<const float> accumulator, std::span<std::uint16_t> out,
                                                    const AttentionMergeShape& shape) {
  if (auto ok = check_merge(product, softmax, shape); !ok) return ok;
  const std::uint64_t stride = attention_accumulator_row(shape);
  const std::uint64_t width = shape.padded_value_dimension;
  if ((!shape.initial && accumulator.size() < shape.rows * stride) || out.size() < shape.rows * width) {
    return std::unexpected(ShapeError::span_size());
  }
  const std::uint32_t v = shape.value_dimension;
  // A working copy of the values, maximum and sum, needed because the accumulator is read-only
  // here. With `initial` it is not loaded, as fold_row fills all of it.
  std::vector<float> row(v + 2);
  for (std::uint32_t r = 0; r < shape.rows; ++r) {
    if (!shape.initial) std::copy_n(accumulator.begin() + r * stride, v + 2, row.begin());
    const BlockStatistics block = block_statistics(softmax, shape.rows, shape.key_block_columns, r);
    fold_row(product, shape.rows, r, block, shape.initial, std::span(row).first(v), row[v], row[v + 1]);
    // The result is laid out row by row at the padded width, unlike the product, whose columns are
    // grouped by 16.
    const std::span<std::uint16_t> target = out.subspan(r * width, width);
    for (std::uint32_t c = 0; c < v; ++c) target[c] = f16_from_f32(row[c] / row[v + 1]);
    // Zeroes the padding behind the values, so no stale contents of `out` remain there.
    std::fill(target.begin() + v, target.end(), std::uint16_t{0});
  }
  return {};
}

}  // namespace zur_sim::device::natives::kernels
