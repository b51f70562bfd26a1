/*
 * Reduces a flash-attention run to the scalars its kernel is specialised on. The kernel's options
 * are checked first, then each operand's single view is turned into plain lengths, and only
 * lengths that agree with each other are folded into the shape. Leading dimensions collapse into
 * one batch count; the last two stay separate as rows and widths.
 */
#include "zur-codegen/low/call/attention_shape.hpp"

#include <bit>
#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::low::call {
namespace {

using Dimensions = std::vector<std::uint32_t>;

std::unexpected<KernelAbiError> mismatch() { return std::unexpected(KernelAbiError{KernelAbiError::RequirementMismatch{}}); }

// The physical length of every extent; none for an extent ending before it starts.
std::optional<Dimensions> dimensions(const graph::ShardView& view) {
  Dimensions dims;
  dims.reserve(view.extents.size());
  for (const mid::layout::ShardExtent& extent : view.extents) {
    const auto length = zur_common::checked_sub(extent.physical_end, extent.start);
    if (!length) return std::nullopt;
    dims.push_back(*length);
  }
  return dims;
}

// Equal rank of at least 2, equal leading dimensions, the query's width equal
// to the key's, and as many keys as values.
bool dimensions_pair_up(const Dimensions& query, const Dimensions& key, const Dimensions& value) {
  const std::size_t n = query.size();
  // The rank test must come first: the indexing below relies on all three having n entries and on
  // n - 2 not wrapping.
  if (n < 2 || key.size() != n || value.size() != n) return false;
  // At rank 2 there are no leading dimensions and the loop does not run.
  for (std::size_t i = 0; i + 2 < n; ++i) {
    if (key[i] != query[i] || value[i] != query[i]) return false;
  }
  return query[n - 1] == key[n - 1] && key[n - 2] == value[n - 2];
}

float score_scale(const zur_codegen::graph::AttentionScale& scale, std::uint32_t head_dimension) {
  // An explicit scale is carried as raw bits and restored exactly, which matters because shapes
  // compare by the scale's bits.
  if (const auto* bits = std::get_if<zur_codegen::graph::AttentionScale::ValueBits>(&scale.value)) {
    return std::bit_cast<float>(bits->bits);
  }
  // The default is one over the square root of the head width: 64 gives 0.125.
  return 1.0f / std::sqrt(static_cast<float>(head_dimension));
}

}  // namespace

std::expected<AttentionKernelShape, KernelAbiError> attention_shape(const graph::KernelRun& run) {
  ZUR_ASSERT(run.metadata != nullptr, "kernel run without metadata");
  const auto* kernel = std::get_if<mid::op::TileKernelSpec::FlashAttention>(&run.metadata->kernel.value);
  if (kernel == nullptr || kernel->options.causal || kernel->accumulate != mid::op::AccumulationPrecision::F32) {
    return mismatch();
  }
  if (run.operands.size() != 3) return mismatch();
  std::optional<Dimensions> dims[3];
  for (std::size_t i = 0; i < 3; ++i) {
    if (run.operands[i].views.size() != 1) return mismatch();
    dims[i] = dimensions(run.operands[i].views.front());
    if (!dims[i]) return mismatch();
  }
  const Dimensions& query = *dims[0];
  const Dimensions& key = *dims[1];
  const Dimensions& value = *dims[2];
  if (!dimensions_pair_up(query, key, value)) return mismatch();

  const std::size_t n = query.size();
  std::uint32_t batch = 1;
  // Query dimensions suffice, since the leading ones were found equal in all three operands.
  // Lengths [2, 4, 128, 64] give batch 8; rank 2 leaves it at 1.
  for (std::size_t i = 0; i + 2 < n; ++i) {
    const auto product = zur_common::checked_mul(batch, query[i]);
    if (!product) return std::unexpected(KernelAbiError{KernelAbiError::ElementCountOverflow{}});
    batch = *product;
  }
  AttentionKernelShape shape;
  shape.batch = batch;
  shape.query_rows = query[n - 2];
  shape.key_rows = key[n - 2];
  shape.head_dimension = query[n - 1];
  shape.value_dimension = value[n - 1];
  shape.scale = score_scale(kernel->options.scale, shape.head_dimension);
  return shape;
}

}  // namespace zur_codegen::low::call
