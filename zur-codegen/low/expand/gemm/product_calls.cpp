/*
 * Splits one tile's matrix product into kernel calls that each fit the kernel's limits on inner
 * length and output columns. It first resolves the product's axes and checks that the operand
 * spans agree, then loops over column groups and, inside each group, over blocks of the inner
 * dimension. Each call gets narrowed views of both operands and the output, plus its own FLOP
 * counts. Blocks of one group write the same output view, so they must stay in order: the first
 * uses the kernel's own mode and the later ones accumulate onto it.
 */
#include "zur-codegen/low/expand/gemm/product_calls.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <variant>

#include "zur-codegen/low/expand/buffers/shard_at.hpp"
#include "zur-codegen/low/expand/buffers/shard_views.hpp"
#include "zur-codegen/low/expand/primitive/append_kernel.hpp"
#include "zur-codegen/low/expand/primitive/kernel_run.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::low::expand::gemm {
namespace {

namespace layout = mid::layout;
using Extents = std::vector<layout::ShardExtent>;
using Gemm = mid::op::TileKernelSpec::Gemm;

std::unexpected<ExpansionError> invalid_plan() {
  return std::unexpected(ExpansionError{ExpansionError::InvalidOperatorPlan{}});
}

// The position `axis` names in a list of `count` extents.
std::expected<std::size_t, ExpansionError> resolve(const layout::TensorAxis& axis, std::size_t count) {
  // Counts from the front, starting at 0; an index at or past `count` falls through to the error.
  if (const auto* start = std::get_if<layout::TensorAxis::FromStart>(&axis.value); start && start->index < count) {
    return start->index;
  }
  // Counts from the back, starting at 1: with 4 extents, FromEnd 1 is position 3 and FromEnd 4 is
  // position 0. FromEnd 0 is rejected.
  if (const auto* end = std::get_if<layout::TensorAxis::FromEnd>(&axis.value);
      end && end->index >= 1 && end->index <= count) {
    return count - end->index;
  }
  return std::unexpected(ExpansionError{ExpansionError::Layout{{layout::LayoutError::AxisOutOfRange{axis, count}}}});
}

// The row axis next to a matrix's inner or column axis.
std::size_t neighbour(std::size_t axis, std::size_t count) { return axis + 1 < count ? axis + 1 : axis - 1; }

// Compares physical ends only, so two extents that differ just in padding still match.
bool same_span(const layout::ShardExtent& a, const layout::ShardExtent& b) {
  return a.start == b.start && a.physical_end == b.physical_end;
}

// The positions of the product's axes in the left view, the right view and the output.
struct ProductGeometry {
  std::size_t left_inner = 0;
  std::size_t right_inner = 0;
  std::size_t right_column = 0;
  std::size_t output_column = 0;
  // The inner length both operands share.
  std::uint32_t inner = 0;
};

std::expected<ProductGeometry, ExpansionError> product_geometry(const Extents& left, const Extents& right,
                                                                const Extents& output,
                                                                const mid::primitive::ProductAxes& axes) {
  ProductGeometry g;
  auto left_inner = resolve(axes.left_inner, left.size());
  if (!left_inner) return std::unexpected(left_inner.error());
  auto right_inner = resolve(axes.right_inner, right.size());
  if (!right_inner) return std::unexpected(right_inner.error());
  auto output_column = resolve(axes.output_column, output.size());
  if (!output_column) return std::unexpected(output_column.error());
  // A matrix needs a row axis beside its inner or column axis.
  if (left.size() < 2 || right.size() < 2 || output.size() < 2) return invalid_plan();

  g.left_inner = *left_inner;
  g.right_inner = *right_inner;
  g.output_column = *output_column;
  // `neighbour` takes the next axis, or the previous one when the axis is last: with 2 axes, 0
  // gives 1 and 1 gives 0. It relies on the rank check above, because a single axis would make it
  // subtract from 0.
  g.right_column = neighbour(g.right_inner, right.size());
  const std::size_t left_row = neighbour(g.left_inner, left.size());
  const std::size_t output_row = neighbour(g.output_column, output.size());
  // Rows must cover the same range in the left operand and the output, and columns the same range
  // in the right operand and the output, since the calls reuse the output's column range for the
  // right view.
  if (!same_span(left[left_row], output[output_row]) || !same_span(right[g.right_column], output[g.output_column])) {
    return invalid_plan();
  }
  const layout::ShardExtent& l = left[g.left_inner];
  const layout::ShardExtent& r = right[g.right_inner];
  // The inner ranges need equal lengths but not equal starts. The end-before-start tests reject
  // reversed extents, whose unsigned difference would wrap.
  if (l.physical_end < l.start || l.physical_length() != r.physical_end - r.start || r.physical_end < r.start) {
    return invalid_plan();
  }
  g.inner = l.physical_length();
  return g;
}

// max(0, min(bound, logical end) - start) of one extent.
std::uint64_t valid_length(const layout::ShardExtent& extent, std::optional<std::uint32_t> bound) {
  // The bound is an absolute position, not a length. For an extent from 8 to logical end 12, a
  // bound of 10 leaves 2 elements and a bound of 6 leaves 0.
  const std::uint32_t end = bound ? std::min(*bound, extent.logical_end) : extent.logical_end;
  return end > extent.start ? end - extent.start : 0;
}

// (useful, issued) FLOPs of one call over `inner_length` inner elements.
std::pair<std::uint64_t, std::uint64_t> call_flops(const graph::ShardView& output, const graph::ShardView& left,
                                                   const graph::ShardView& right, const ProductGeometry& g,
                                                   const mid::primitive::ProductAxes& axes,
                                                   std::uint32_t inner_length) {
  using zur_common::saturating_mul;
  std::uint64_t rows = 1;
  // Issued work counts physical widths, padding included: a 4 by 8 output over 16 inner elements
  // gives 2 * 16 * 4 * 8 = 1024.
  std::uint64_t issued = saturating_mul<std::uint64_t>(2, inner_length);
  for (std::size_t k = 0; k < output.extents.size(); ++k) {
    const layout::ShardExtent& extent = output.extents[k];
    // Every output axis except the column one multiplies into the rows, so leading batch axes are
    // counted as well.
    if (k != g.output_column) rows = saturating_mul(rows, valid_length(extent, std::nullopt));
    const std::uint64_t width = extent.physical_end > extent.start ? extent.physical_end - extent.start : 0;
    issued = saturating_mul(issued, width);
  }
  // A column is useful only if it is valid in both the right operand and the output, hence the
  // smaller length; the inner length below is treated alike for the two operands. With 3 valid
  // rows, 5 columns and 16 inner elements the useful count is 2 * 3 * 5 * 16 = 480.
  const std::uint64_t columns = std::min(valid_length(right.extents[g.right_column], axes.valid_columns),
                                         valid_length(output.extents[g.output_column], axes.valid_columns));
  const std::uint64_t inner = std::min(valid_length(left.extents[g.left_inner], axes.valid_inner),
                                       valid_length(right.extents[g.right_inner], axes.valid_inner));
  const std::uint64_t useful = saturating_mul(saturating_mul(saturating_mul<std::uint64_t>(2, rows), columns), inner);
  return {useful, issued};
}

}  // namespace

// Appends the calls for one product to `operations`. `views` must hold exactly the left operand,
// then the right. If a call fails, those appended before it stay in the list.
std::expected<void, ExpansionError> product_calls(TileGraphBuilder& builder, const graph::WorkProvenance& provenance,
                                                  std::uint16_t tile, const mid::op::TileKernelSpec& kernel,
                                                  std::span<const graph::ShardView> views, graph::BlockValueId output,
                                                  const mid::primitive::ProductAxes& axes,
                                                  std::vector<graph::BlockOperation>& operations) {
  const auto* gemm = std::get_if<Gemm>(&kernel.value);
  if (views.size() != 2 || gemm == nullptr) return invalid_plan();
  const graph::ShardView& left = views[0];
  const graph::ShardView& right = views[1];
  const graph::BlockValue& output_shard = buffers::shard_at(builder, output);
  const auto geometry = product_geometry(left.extents, right.extents, output_shard.extents, axes);
  if (!geometry) return std::unexpected(geometry.error());
  const ProductGeometry& g = *geometry;
  // These are the steps of the two loops below; a zero would keep them from advancing.
  if (gemm->inner_block == 0 || gemm->output_columns == 0) return invalid_plan();

  std::uint32_t group_width = gemm->output_columns;
  // When the output's layout stores columns in groups, a call covers no more than one group's
  // width. A kernel limit of 32 with a layout group of 16 gives calls of 16 columns.
  if (const auto group = output_shard.tensor_type.format.layout.order.gemm_output_group()) {
    group_width = std::min<std::uint32_t>(*group, group_width);
  }
  // The weight load mode follows the memory class of the shard holding the right operand, so it is
  // the same for every call and replaces the kernel's own setting.
  const mid::op::GemmWeightLoad weights =
      buffers::shard_at(builder, right.shard).tensor_type.format.layout.memory_class ==
              layout::MemoryClass::Zur21Interleaved
          ? mid::op::GemmWeightLoad::Interleaved
          : mid::op::GemmWeightLoad::Standard;
  const std::uint32_t first_column = right.extents[g.right_column].start;
  const std::uint32_t end_column = right.extents[g.right_column].physical_end;
  const std::uint32_t left_start = left.extents[g.left_inner].start;
  const std::uint32_t right_start = right.extents[g.right_inner].start;

  // 64-bit positions: a group or block may end past 2^32 before it is clipped.
  for (std::uint64_t h = first_column; h < end_column; h += group_width) {
    // Columns 0 to 40 in groups of 16 give [0, 16), [16, 32) and [32, 40). Both ends are clipped
    // to `end_column`, so they fit 32 bits again.
    const auto group_start = static_cast<std::uint32_t>(h);
    const auto group_end = static_cast<std::uint32_t>(std::min<std::uint64_t>(end_column, h + group_width));
    // An inner length of 0 emits no call at all and still succeeds.
    for (std::uint64_t s = 0; s < g.inner; s += gemm->inner_block) {
      const auto offset = static_cast<std::uint32_t>(s);
      // The last block takes what is left: 100 inner elements in blocks of 64 give lengths 64 and
      // 36.
      const std::uint32_t length = std::min(gemm->inner_block, g.inner - offset);
      // The block offset is relative, and each operand adds its own start, as their inner ranges
      // may begin at different positions.
      const std::array left_ranges{buffers::ViewRange{g.left_inner, left_start + offset, left_start + offset + length}};
      const std::array right_ranges{
          buffers::ViewRange{g.right_inner, right_start + offset, right_start + offset + length},
          buffers::ViewRange{g.right_column, group_start, group_end}};
      const std::array output_ranges{buffers::ViewRange{g.output_column, group_start, group_end}};
      auto left_view = buffers::narrow_view(builder, left.shard, left_ranges);
      if (!left_view) return std::unexpected(left_view.error());
      auto right_view = buffers::narrow_view(builder, right.shard, right_ranges);
      if (!right_view) return std::unexpected(right_view.error());
      auto output_view = buffers::narrow_view(builder, output, output_ranges);
      if (!output_view) return std::unexpected(output_view.error());

      Gemm call = *gemm;
      // The call carries its actual block length and group width, which at the edges are smaller
      // than the kernel's limits.
      call.inner_block = length;
      call.output_columns = group_end - group_start;
      // Later blocks add to the partial sums already in the output; keeping the original mode here
      // could overwrite them.
      if (s > 0) call.mode = mid::op::GemmKernelMode::Accumulate;
      call.weights = weights;
      // Counted before the views are moved into the run below.
      const auto flops = call_flops(*output_view, *left_view, *right_view, g, axes, length);
      auto run = primitive::kernel_run(
          builder, provenance, mid::op::TileKernelSpec{call},
          {graph::KernelOperand{{*std::move(left_view)}}, graph::KernelOperand{{*std::move(right_view)}}},
          *std::move(output_view));
      if (!run) return std::unexpected(run.error());
      run->flops = flops;
      if (auto appended = primitive::append_kernel(builder, operations, tile, *std::move(run)); !appended) {
        return appended;
      }
    }
  }
  return {};
}

}  // namespace zur_codegen::low::expand::gemm
