/*
 * Turns a planned GEMM into builder calls for one of two strategies. `roles` first maps the
 * orientation to a stationary operand A and a second operand B, so that the code after it is
 * written once for both orientations. `gemm` then builds the required operand types and the kernel
 * and hands them to `parallel_reduction` or `output_stationary`, as the plan's distribution says.
 * The first starts from A's own required tiling; the second derives both operand grids from the
 * output through `operand_grids` and `project_grid`. `output_stationary_copies_inner_blocks`
 * repeats the second strategy's decisions without a builder, so a change to those conditions has
 * to be made in both places.
 */
#include "zur-codegen/mid/implementation/gemm.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "zur-codegen/mid/implementation/axis_index.hpp"
#include "zur-codegen/mid/implementation/distribution.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::mid::implementation {

namespace {

using layout::AxisTiling;
using layout::TensorAxis;
using layout::TensorTiling;
using layout::TensorType;
using zur_common::checked_cast;
using zur_common::checked_mul;

// None when the index does not fit in 16 bits, instead of wrapping round to a different axis.
std::optional<TensorAxis> from_start(std::size_t index) {
  const auto narrow = checked_cast<std::uint16_t>(index);
  if (!narrow) return std::nullopt;
  return TensorAxis{TensorAxis::FromStart{*narrow}};
}

// The first axis tiling that cuts dimension `dimension` of a tensor of rank `rank`.
template <class Tiling>
auto* tiling_of(Tiling& tiling, std::size_t dimension, std::size_t rank) {
  // An axis for which `axis_index` gives none compares unequal to every dimension, so it is passed
  // over rather than matched.
  const auto found = std::ranges::find_if(
      tiling.axes, [&](const AxisTiling& axis) { return axis_index(axis.axis, rank) == dimension; });
  // Null means that no axis tiling cuts the dimension. The pointer aims into `tiling.axes`, so it
  // must be read or copied from before that vector grows or shrinks.
  return found == tiling.axes.end() ? nullptr : &*found;
}

// The two operands by role: A the stationary one, B the other, with the
// dimensions each contributes to the product and the output axes they feed.
struct Roles {
  // Program value ids, with the same numbers as `a_input` and `b_input`, which index the plan's
  // input requirements.
  MidValueId a, b;
  std::size_t a_input = 0, b_input = 1;
  // Dimension numbers counted from the start. The inner ones are summed over; `free_a` reappears
  // in the output as `out_a` and `free_b` as `out_b`.
  std::size_t inner_a = 0, free_a = 0, inner_b = 0, free_b = 0, out_a = 0, out_b = 0;
};

// For three matrices of rank 2, the normal orientation gives A = left with inner 1, free 0, out 0,
// and B = right with inner 0, free 1, out 1. The other orientation makes the right matrix A, with
// inner 0, free 1, out 1, and the left one B, with inner 1, free 0, out 0.
std::optional<Roles> roles(op::GemmOrientation orientation, std::size_t rank_left, std::size_t rank_right,
                           std::size_t rank_out) {
  // The subtractions below are unsigned, so a rank under 2 would wrap to a huge dimension number.
  if (rank_left < 2 || rank_right < 2 || rank_out < 2) return std::nullopt;
  const bool normal = orientation == op::GemmOrientation::Normal;
  Roles r;
  r.a_input = normal ? 0 : 1;
  r.b_input = normal ? 1 : 0;
  r.a = MidValueId{static_cast<std::uint32_t>(r.a_input)};
  r.b = MidValueId{static_cast<std::uint32_t>(r.b_input)};
  const std::size_t rank_a = normal ? rank_left : rank_right;
  const std::size_t rank_b = normal ? rank_right : rank_left;
  r.inner_a = normal ? rank_a - 1 : rank_a - 2;
  r.free_a = normal ? rank_a - 2 : rank_a - 1;
  r.inner_b = normal ? rank_b - 2 : rank_b - 1;
  r.free_b = normal ? rank_b - 1 : rank_b - 2;
  r.out_a = normal ? rank_out - 2 : rank_out - 1;
  r.out_b = normal ? rank_out - 1 : rank_out - 2;
  return r;
}

// The operand's shape in the format its requirement asks for.
TensorType required(const TensorType& operand, const op::OperandRequirement& requirement) {
  // Only the shape is the operand's own; its present precision, order, memory class and tiling
  // give way to the required ones.
  return TensorType{operand.shape, requirement.format};
}

// What all computes of one GEMM share; the steps differ only in the kernel mode.
struct Product {
  op::TileKernelSpec::Gemm kernel;
  primitive::ProductAxes axes;

  // Changes a copy, so the shared kernel stays as built and each step can choose its own mode.
  op::TileKernelSpec with_mode(op::GemmKernelMode mode) const {
    op::TileKernelSpec::Gemm k = kernel;
    k.mode = mode;
    return op::TileKernelSpec{k};
  }
};

// One inner block of `block` elements of dimension `dimension`, zero-padded,
// on every tile of `type`'s other partitions.
TensorType inner_block_type(TensorType type, std::size_t dimension, std::uint32_t block) {
  const std::size_t rank = type.shape.rank();
  type.shape.dims[dimension] = block;
  auto& axes = type.format.layout.tiling.axes;
  // The old cut split the whole inner extent over several tiles, so it has to go before the single
  // partition that holds the entire block is added. `rank` stays valid because only a length
  // changed, not the number of dimensions.
  std::erase_if(axes, [&](const AxisTiling& axis) { return axis_index(axis.axis, rank) == dimension; });
  // Block size and padding multiple are both the full block, so a shorter last step is still
  // filled up with zeros, which add nothing to a sum of products.
  axes.push_back(AxisTiling{.axis = TensorAxis{TensorAxis::FromStart{static_cast<std::uint16_t>(dimension)}},
                            .partitions = 1,
                            .padding_groups = 1,
                            .block_size = block,
                            .padding_multiple = block,
                            .shard_padding_multiple = 1,
                            .padding = layout::Padding::Zero,
                            .tile_stride = std::nullopt});
  return type;
}

// `grid` with every batch axis that `shape` broadcasts (length 1) turned into
// replicas: each batch partition reads the same one matrix, and cutting a
// single matrix into several partitions would leave all but the first empty.
std::optional<TensorTiling> broadcast_batches_as_replicas(TensorTiling grid, const graph::TensorShape& shape) {
  const std::size_t rank = shape.rank();
  for (auto axis = grid.axes.begin(); axis != grid.axes.end();) {
    const auto index = axis_index(axis->axis, rank);
    // The two matrix axes, batch axes longer than 1 and axes with a single partition stay as they
    // are.
    if (!index || *index + 2 >= rank || shape.dims[*index] != 1 || axis->partitions < 2) {
      ++axis;
      continue;
    }
    // Partitions move into the replica count one for one, so the grid covers as many tiles as
    // before: 3 replicas and a broadcast axis of 4 partitions become 12 replicas.
    const auto replicas = checked_mul<std::uint16_t>(grid.replicas, axis->partitions);
    if (!replicas) return std::nullopt;
    grid.replicas = *replicas;
    // `erase` returns the following axis, so advancing here as well would skip one.
    axis = grid.axes.erase(axis);
  }
  return grid;
}

// The operands' required types on the output grid: every output partition
// takes the rows (or columns) it computes, the inner axis keeps its tiling.
std::optional<std::pair<TensorType, TensorType>> operand_grids(const Roles& r, const TensorType& a_req,
                                                               const TensorType& b_req, const TensorType& output) {
  const std::size_t rank_a = a_req.shape.rank();
  const std::size_t rank_b = b_req.shape.rank();
  // Each operand keeps the output axis it feeds and is replicated over the other. In the normal
  // orientation, an output cut into 4 row and 3 column partitions gives A 4 row partitions with 3
  // replicas, and B 3 column partitions with 4 replicas.
  auto projected_a = project_grid(output, rank_a, r.out_a, r.free_a);
  auto projected_b = project_grid(output, rank_b, r.out_b, r.free_b);
  if (!projected_a || !projected_b) return std::nullopt;
  auto grid_a = broadcast_batches_as_replicas(std::move(*projected_a), a_req.shape);
  auto grid_b = broadcast_batches_as_replicas(std::move(*projected_b), b_req.shape);
  if (!grid_a || !grid_b) return std::nullopt;
  // The inner dimension does not occur in the output, so projection cannot supply its cut; it
  // comes from the requirement. A requirement that leaves it uncut adds no axis.
  if (const AxisTiling* inner = tiling_of(a_req.format.layout.tiling, r.inner_a, rank_a)) grid_a->axes.push_back(*inner);
  if (const AxisTiling* inner = tiling_of(b_req.format.layout.tiling, r.inner_b, rank_b)) grid_b->axes.push_back(*inner);
  // Starting from the requirements keeps their precision, order and memory class; only the tiling
  // is replaced.
  std::pair<TensorType, TensorType> grids{a_req, b_req};
  grids.first.format.layout.tiling = std::move(*grid_a);
  grids.second.format.layout.tiling = std::move(*grid_b);
  return grids;
}

// The operands `a` and `b` already lie on the output grid in the required
// orders, so that one product over the whole inner dimension needs no copy.
bool in_place(const TensorType& a_grid, const TensorType& b_grid, const TensorType& a, const TensorType& b,
              const TensorType& a_req, const TensorType& b_req) {
  // `same_distribution` ignores element order, so the orders are compared separately. A linear or
  // unresolved tiling counts as different and therefore leads to the copying path.
  return same_distribution(a_grid, a) && same_distribution(b_grid, b) &&
         a_req.format.layout.order == a.format.layout.order && b_req.format.layout.order == b.format.layout.order;
}

std::optional<MidValueId> output_stationary(Builder& builder, const op::OperatorDispatch::BlockedGemm& dispatch,
                                            const Roles& r, const TensorType& a_req, const TensorType& b_req,
                                            const Product& product, const TensorType& output) {
  const TensorType& a = builder.type(r.a);
  const TensorType& b = builder.type(r.b);
  const std::size_t rank_a = a.shape.rank();
  const std::size_t rank_b = b.shape.rank();
  auto grids = operand_grids(r, a_req, b_req, output);
  if (!grids) return std::nullopt;
  auto& [a_grid, b_grid] = *grids;

  // This test needs both grids whole, so it must come before they are moved into the block types
  // below.
  if (in_place(a_grid, b_grid, a, b, a_req, b_req)) {
    return builder.compute({r.a, r.b}, output, product.with_mode(op::GemmKernelMode::Initialize), product.axes,
                           std::nullopt);
  }

  // A block of 0 would never advance along the inner dimension.
  const std::uint32_t block = dispatch.inner_block;
  if (block == 0) return std::nullopt;
  const TensorType a_block = inner_block_type(std::move(a_grid), r.inner_a, block);
  TensorType b_block = inner_block_type(std::move(b_grid), r.inner_b, block);
  // For an F16 multiply this overrides the memory class that B's requirement named; A's block
  // keeps its own.
  if (std::holds_alternative<layout::Precision::F16>(product.kernel.multiply.value)) {
    b_block.format.layout.memory_class = layout::MemoryClass::Zur21Interleaved;
  }

  const std::uint32_t total = a.shape.dims[r.inner_a];
  // A length of 100 with blocks of 32 takes 4 steps, starting at 0, 32, 64 and 96, with lengths
  // 32, 32, 32 and 4.
  const std::uint32_t steps = zur_common::div_ceil(total, block);
  // An empty inner dimension has no step that would initialize the output, so there is no result
  // to return.
  if (steps == 0) return std::nullopt;
  std::optional<MidValueId> accumulated;
  for (std::uint32_t k = 0; k < steps; ++k) {
    const std::uint32_t start = k * block;  // below `total`, so no overflow
    const std::uint32_t length = std::min(total - start, block);
    // Only the shape shrinks for a short last step; the tiling copied from the block type still
    // pads to the full block.
    TensorType a_step = a_block;
    a_step.shape.dims[r.inner_a] = length;
    TensorType b_step = b_block;
    b_step.shape.dims[r.inner_b] = length;
    std::vector<std::uint32_t> a_offsets(rank_a, 0);
    a_offsets[r.inner_a] = start;
    std::vector<std::uint32_t> b_offsets(rank_b, 0);
    b_offsets[r.inner_b] = start;
    const MidValueId left = builder.materialize(r.a, a_step, std::move(a_offsets), true);
    const MidValueId right = builder.materialize(r.b, b_step, std::move(b_offsets), true);
    // The first step starts the result and each later one receives the previous step's value to
    // add to, so the steps form a chain and their order matters.
    const auto mode = k == 0 ? op::GemmKernelMode::Initialize : op::GemmKernelMode::Accumulate;
    accumulated = builder.compute({left, right}, output, product.with_mode(mode), product.axes, accumulated);
  }
  return accumulated;
}

// The grid puts rows outermost, then inner partitions, then columns. With 4 row, 3 inner and 2
// column partitions it has 24 tiles: a row partition spans 6 of them, an inner partition 2, a
// column partition 1. B and the partial products must use the same strides, or a kernel would find
// the wrong slice of B on its tile.
std::optional<MidValueId> parallel_reduction(Builder& builder, const op::OperatorPlan& plan,
                                             const op::GemmDistribution::ParallelReduction& grid, const Roles& r,
                                             const TensorType& a_req, const TensorType& b_req, const Product& product,
                                             const TensorType& output) {
  const std::size_t rank_a = builder.type(r.a).shape.rank();
  const std::size_t rank_out = output.shape.rank();
  const MidValueId a = builder.materialize(r.a, a_req, {}, true);

  // The partial rows are split exactly like A's rows.
  TensorType partial = plan.dispatch.gemm_partial_tensor(output);
  AxisTiling* partial_rows = tiling_of(partial.format.layout.tiling, r.out_a, rank_out);
  const AxisTiling* a_rows = tiling_of(a_req.format.layout.tiling, r.free_a, rank_a);
  // Both tensors need an explicit cut of the rows, since one is overwritten with the other.
  if (partial_rows == nullptr || a_rows == nullptr) return std::nullopt;
  *partial_rows = *a_rows;
  // The copied tiling still names A's axis, whose number can differ: the rows are axis 0 of a rank
  // 2 A but axis 1 of a rank 3 output.
  partial_rows->axis = TensorAxis{TensorAxis::FromStart{static_cast<std::uint16_t>(r.out_a)}};

  const AxisTiling* partial_columns = tiling_of(partial.format.layout.tiling, r.out_b, rank_out);
  const AxisTiling* a_inner = tiling_of(a_req.format.layout.tiling, r.inner_a, rank_a);
  if (partial_columns == nullptr || a_inner == nullptr) return std::nullopt;
  const auto row_columns = checked_mul<std::uint16_t>(grid.row_partitions, grid.column_partitions);
  // The product is checked at both multiplications, so a grid of more tiles than 16 bits can count
  // ends in none.
  const auto tiles = row_columns ? checked_mul<std::uint16_t>(*row_columns, grid.inner_partitions) : std::nullopt;
  if (!tiles) return std::nullopt;

  // B spread over the columns and inner partitions of one row partition,
  // replicated over the row partitions.
  AxisTiling b_columns = *partial_columns;
  b_columns.axis = TensorAxis{TensorAxis::FromStart{static_cast<std::uint16_t>(r.free_b)}};
  // Columns advance tile by tile and inner partitions by a whole set of columns. With 2 columns,
  // column 1 of inner partition 2 is tile 2 * 2 + 1 = 5 within its row partition.
  b_columns.tile_stride = 1;
  AxisTiling b_inner = *a_inner;
  b_inner.axis = TensorAxis{TensorAxis::FromStart{static_cast<std::uint16_t>(r.inner_b)}};
  b_inner.tile_stride = grid.column_partitions;
  TensorType b_grid = b_req;
  b_grid.format.layout.tiling =
      TensorTiling{.tile_count = *tiles, .replicas = grid.row_partitions, .axes = {b_columns, b_inner}};
  if (std::holds_alternative<layout::Precision::F16>(product.kernel.multiply.value)) {
    b_grid.format.layout.memory_class = layout::MemoryClass::Zur21Interleaved;
  }
  // The other operand copies in these strategies pass a fixed true; B's follows the staging its
  // requirement asks for.
  const bool direct = plan.requirements.inputs[r.b_input].local_staging == op::LocalOperandStaging::Direct;
  const MidValueId b = builder.materialize(r.b, b_grid, {}, direct);

  // The partial products, one per inner partition along a new leading axis.
  const auto row_stride = checked_mul<std::uint16_t>(grid.inner_partitions, grid.column_partitions);
  // One step along the rows passes over all inner and column partitions, 3 * 2 = 6 tiles in the
  // example above.
  if (!row_stride) return std::nullopt;
  // The new leading dimension moves each existing one up by one. The loop below still looks axes
  // up with the old rank, because they carry their old numbers until it rewrites them.
  partial.shape.dims.insert(partial.shape.dims.begin(), grid.inner_partitions);
  for (AxisTiling& axis : partial.format.layout.tiling.axes) {
    const auto index = axis_index(axis.axis, rank_out);
    if (!index) return std::nullopt;
    axis.axis = TensorAxis{TensorAxis::FromStart{static_cast<std::uint16_t>(*index + 1)}};
    // Rows step over a whole row partition's tiles; any other axis gets stride 1, like the columns
    // of B.
    axis.tile_stride = *index == r.out_a ? *row_stride : std::uint16_t{1};
  }
  // The same stride as B's inner axis, so each partial product lies on the tiles that hold the
  // slice of B it is made from.
  partial.format.layout.tiling.axes.push_back(AxisTiling{.axis = TensorAxis{TensorAxis::FromStart{0}},
                                                         .partitions = grid.inner_partitions,
                                                         .padding_groups = 1,
                                                         .block_size = 1,
                                                         .padding_multiple = 1,
                                                         .shard_padding_multiple = 1,
                                                         .padding = layout::Padding::Reject,
                                                         .tile_stride = grid.column_partitions});
  partial.format.layout.tiling.tile_count = *tiles;
  const MidValueId partials = builder.compute({a, b}, std::move(partial),
                                              product.with_mode(op::GemmKernelMode::Initialize), product.axes,
                                              std::nullopt);
  // Summing over axis 0 removes the leading axis again, which leaves the output's own shape and
  // tiling.
  return builder.emit({partials}, output,
                      primitive::Primitive{primitive::Primitive::Sum{.axis = 0, .staging = grid.reduction_staging}});
}

}  // namespace

std::optional<TensorTiling> project_grid(const TensorType& source, std::size_t target_rank, std::size_t kept,
                                         std::size_t index) {
  const TensorTiling& tiling = source.format.layout.tiling;
  const auto strides = tiling.axis_strides();
  if (!strides) return std::nullopt;
  const std::size_t rank = source.shape.rank();
  // The tile count is carried over unchanged, so each source axis must end up either as a
  // projected axis or in the replica count.
  TensorTiling projected{.tile_count = tiling.tile_count, .replicas = tiling.replicas, .axes = {}};
  for (std::size_t i = 0; i < tiling.axes.size(); ++i) {
    const AxisTiling& axis = tiling.axes[i];
    const auto o = axis_index(axis.axis, rank);
    if (!o) return std::nullopt;
    std::optional<std::size_t> position;
    // Batch axes are matched only when `kept` is one of the two matrix axes. Going from rank 4 to
    // rank 3, source axis 1 lands at 3 - (4 - 1) = 0, while source axis 0 has no counterpart and
    // becomes replicas.
    if (*o == kept) {
      position = index;
    } else if (kept + 2 >= rank && *o + 2 < rank && target_rank >= rank - *o) {
      // Batch axes align from the end.
      position = target_rank - (rank - *o);
    }
    // Tiles that differ only along an axis the target lacks need the same part of the operand.
    if (!position) {
      const auto replicas = checked_mul<std::uint16_t>(projected.replicas, axis.partitions);
      if (!replicas) return std::nullopt;
      projected.replicas = *replicas;
      continue;
    }
    const auto new_axis = from_start(*position);
    // The stride is looked up by the source position `i`, which runs ahead of `projected.axes`
    // once an axis has been dropped. Writing it out pins the axis to the source's tiles, whatever
    // axes are left around it.
    const auto stride = checked_cast<std::uint16_t>((*strides)[i]);
    if (!new_axis || !stride) return std::nullopt;
    AxisTiling moved = axis;
    moved.axis = *new_axis;
    moved.tile_stride = *stride;
    projected.axes.push_back(std::move(moved));
  }
  return projected;
}

std::optional<MidValueId> gemm(Builder& builder, const op::OperatorPlan& plan, const TensorType& output) {
  const auto* gemm_op = std::get_if<op::MidOperator::Gemm>(&plan.op.value);
  const auto* dispatch = std::get_if<op::OperatorDispatch::BlockedGemm>(&plan.dispatch.value);
  if (gemm_op == nullptr || dispatch == nullptr) return std::nullopt;
  // Guards the lookups of values 0 and 1 and of their requirements below.
  if (builder.program().values.size() < 2 || plan.requirements.inputs.size() < 2) return std::nullopt;
  const auto r = roles(dispatch->orientation, builder.type(MidValueId{0}).shape.rank(),
                       builder.type(MidValueId{1}).shape.rank(), output.shape.rank());
  if (!r) return std::nullopt;
  const TensorType a_req = required(builder.type(r->a), plan.requirements.inputs[r->a_input]);
  const TensorType b_req = required(builder.type(r->b), plan.requirements.inputs[r->b_input]);

  const bool normal = dispatch->orientation == op::GemmOrientation::Normal;
  // `left_inner` belongs to A and `right_inner` to B in both orientations, because the computes
  // are given A first. The output column counts from the end, so it also holds for the partial
  // products of the parallel reduction, which have one more leading axis.
  const Product product{
      .kernel = op::TileKernelSpec::Gemm{.multiply = gemm_op->multiply,
                                         .accumulate = gemm_op->accumulate,
                                         .mode = op::GemmKernelMode::Initialize,
                                         .weights = op::GemmWeightLoad::Standard,
                                         .inner_block = dispatch->inner_block,
                                         .output_columns = dispatch->output_column_block},
      .axes = primitive::ProductAxes{
          .left_inner = TensorAxis{TensorAxis::FromStart{static_cast<std::uint16_t>(r->inner_a)}},
          .right_inner = TensorAxis{TensorAxis::FromStart{static_cast<std::uint16_t>(r->inner_b)}},
          .output_column = TensorAxis{TensorAxis::FromEnd{static_cast<std::uint16_t>(normal ? 1 : 2)}},
          .valid_inner = std::nullopt,
          .valid_columns = std::nullopt}};

  // Any distribution other than a parallel reduction is handled as output-stationary.
  if (const auto* grid = std::get_if<op::GemmDistribution::ParallelReduction>(&dispatch->distribution.value)) {
    return parallel_reduction(builder, plan, *grid, *r, a_req, b_req, product, output);
  }
  return output_stationary(builder, *dispatch, *r, a_req, b_req, product, output);
}

std::optional<bool> output_stationary_copies_inner_blocks(const op::OperatorPlan& plan,
                                                         std::span<const TensorType> inputs, const TensorType& output) {
  const auto* dispatch = std::get_if<op::OperatorDispatch::BlockedGemm>(&plan.dispatch.value);
  if (dispatch == nullptr || !std::holds_alternative<op::GemmDistribution::OutputStationary>(dispatch->distribution.value)) {
    return std::nullopt;
  }
  if (inputs.size() < 2 || plan.requirements.inputs.size() < 2 || dispatch->inner_block == 0) return std::nullopt;
  const auto r = roles(dispatch->orientation, inputs[0].shape.rank(), inputs[1].shape.rank(), output.shape.rank());
  if (!r) return std::nullopt;
  const TensorType a_req = required(inputs[r->a_input], plan.requirements.inputs[r->a_input]);
  const TensorType b_req = required(inputs[r->b_input], plan.requirements.inputs[r->b_input]);
  const auto grids = operand_grids(*r, a_req, b_req, output);
  if (!grids) return std::nullopt;
  // The operands reach the product converted to their required formats.
  if (in_place(grids->first, grids->second, a_req, b_req, a_req, b_req)) return false;
  // An inner length equal to the block is one step at offset 0; with a block of 64, a length of 65
  // needs a second step that starts at 64.
  return a_req.shape.dims[r->inner_a] > dispatch->inner_block;
}

}  // namespace zur_codegen::mid::implementation
