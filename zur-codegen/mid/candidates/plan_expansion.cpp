/*
 * Builds the list of plans for one operation in stages that share a single output list. Plans made
 * directly for attention, slices, views and pointwise work go in first, then each matching
 * catalogue entry is fitted to the real shapes, extended with packed and parameter-storage forms,
 * and checked for support. The memory and packing filter runs next, then stacked batches are
 * split, and a GEMM constraint cuts the list last. One resolution memo serves the catalogue,
 * memory and splitting stages, and their order matters because each works on what the one before
 * left.
 */
#include "zur-codegen/mid/candidates/plan_expansion.hpp"

#include <algorithm>
#include <variant>
#include <cstdio>

#include "zur-codegen/mid/candidates/attention/attention_plans.hpp"
#include "zur-codegen/mid/candidates/axis_resolution.hpp"
#include "zur-codegen/mid/candidates/batch_split_gemm.hpp"
#include "zur-codegen/mid/candidates/gemm_constraint_match.hpp"
#include "zur-codegen/mid/candidates/in_place_pointwise_plans.hpp"
#include "zur-codegen/mid/candidates/independent_parameter_storage.hpp"
#include "zur-codegen/mid/candidates/packed_gemm_output.hpp"
#include "zur-codegen/mid/candidates/resolved_output_aliasing.hpp"
#include "zur-codegen/mid/candidates/unique_plans.hpp"
#include "zur-codegen/mid/candidates/view_plans.hpp"
#include "zur-codegen/mid/catalogue.hpp"
#include "zur-codegen/mid/implementation/distribution.hpp"
#include "zur-codegen/mid/lowering/plan_fits_operator_memory.hpp"
#include "zur-codegen/mid/resolved/resolution_memo.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::mid::candidates {
namespace {

using catalogue::OperatorFormatPolicy;
using layout::AxisTiling;
using layout::ElementOrder;
using layout::Layout;
using op::OperatorPlan;

// Keeps accumulation in step with a configured multiply precision: F32 accumulates in F32, and
// every other precision in F16.
op::AccumulationPrecision accumulation_for(const layout::Precision& multiply) {
  return std::holds_alternative<layout::Precision::F32>(multiply.value) ? op::AccumulationPrecision::F32
                                                                        : op::AccumulationPrecision::F16;
}

// Counts from_end from 1, so 1 is the last dimension and 2 the one before it. The stride is the
// distance in tiles between neighbouring partitions of this axis.
AxisTiling row_axis(std::uint16_t from_end, std::uint16_t partitions, std::uint32_t block, std::uint16_t stride) {
  return layout::plain_axis_tiling(layout::from_end(from_end), partitions, block, layout::Padding::Reject, stride);
}

// Every input (as far as both lists go) takes `l`'s order and memory class
// with the tiling a pointwise input needs for `output`; false when an input
// has no such tiling and `required`.
bool lay_inputs_pointwise(OperatorPlan& plan, std::span<const layout::TensorType> inputs,
                          const layout::TensorType& output, bool required) {
  const std::size_t count = std::min(inputs.size(), plan.requirements.inputs.size());
  for (std::size_t i = 0; i < count; ++i) {
    // Only the tiling is written here, so callers must set the order and memory class first, as
    // both calls in fit_to_row_grid do.
    auto& l = plan.requirements.inputs[i].format.layout;
    const auto tiling = implementation::pointwise_input_tiling(inputs[i].shape, output);
    if (!tiling) {
      // Inputs before this one have already been changed, so after a false result the caller has
      // to drop the plan rather than go on using it.
      if (required) return false;
      continue;
    }
    l.tiling = *tiling;
  }
  return true;
}

// The template on a row-major grid over the output, and for layer norms the
// variants that also split the last axis into parts.
std::vector<OperatorPlan> fit_to_row_grid(const OperatorPlan& plan, bool rows_only, const PlanExpansionRequest& r) {
  const auto& s = r.output.dims;
  const std::size_t n = s.size();
  if (n == 0 || s[n - 1] == 0) return {};
  const std::uint32_t tiles = plan.requirements.output.format.layout.tiling.tile_count;

  std::vector<AxisTiling> axes;
  std::uint32_t prod = 1;
  // Walks from the next-to-last dimension to the first, giving each as many partitions as its
  // extent and the remaining tiles allow. With 64 tiles and dims [2, 8, 64], the 8 takes 8
  // partitions at stride 1, then the 2 takes 2 at stride 8, so prod ends at 16. A rank-1 shape
  // skips the loop.
  for (std::size_t k = n - 1; k-- > 0;) {
    // Extents of 1 add nothing to the grid and are left out, except in the next-to-last dimension,
    // which keeps its axis so that the grid still names the rows.
    if (s[k] == 0 || (s[k] == 1 && k != n - 2)) continue;
    // Dividing by prod keeps the product of partitions within the tile count. With no tiles at all
    // prod becomes 0, and this test and the one for columns then avoid a division by zero.
    const std::uint32_t p = prod == 0 ? 0 : std::min(tiles / prod, s[k]);
    axes.push_back(row_axis(static_cast<std::uint16_t>(n - k), static_cast<std::uint16_t>(p), 1,
                            static_cast<std::uint16_t>(prod)));
    prod *= p;
  }
  const std::uint32_t per_8_bytes = 8 / plan.requirements.output.format.precision.element_size();
  // Columns are split in whole groups of 8 bytes and only over the tiles the rows left free. For
  // the [2, 8, 64] case with an element size of 2, a group is 4 elements, so there are 16 groups
  // but 64 / 16 = 4 free tiles per row cell, giving 4 columns.
  const std::uint32_t columns =
      rows_only ? 1 : (prod == 0 ? 0 : std::min(zur_common::div_ceil(s[n - 1], per_8_bytes), tiles / prod));
  // Columns vary fastest in the tile numbering, at stride 1, so each outer axis must step over a
  // full set of them. With 4 columns the strides 1 and 8 become 4 and 32, and the grid covers 4 *
  // 16 = 64 tiles.
  for (auto& a : axes) a.tile_stride = static_cast<std::uint16_t>(*a.tile_stride * columns);
  axes.push_back(row_axis(1, static_cast<std::uint16_t>(columns), per_8_bytes, 1));
  const Layout grid{.order = ElementOrder{ElementOrder::RowMajor{}},
                    .tiling = layout::TensorTiling{.tile_count = static_cast<std::uint16_t>(prod * columns),
                                                   .replicas = 1,
                                                   .axes = std::move(axes)},
                    .memory_class = layout::MemoryClass::Zur21Standard};

  OperatorPlan base = plan;
  base.requirements.output.format.layout = grid;
  const layout::TensorType output_type{r.output, base.requirements.output.format};
  const std::size_t count = std::min(r.inputs.size(), base.requirements.inputs.size());
  // Each input starts with the output's grid, which supplies order and memory class. An input with
  // no pointwise tiling then simply keeps that grid, since the call below does not require one.
  for (std::size_t i = 0; i < count; ++i) base.requirements.inputs[i].format.layout = grid;
  lay_inputs_pointwise(base, r.inputs, output_type, false);

  std::vector<OperatorPlan> fitted{base};
  if (!rows_only) return fitted;
  // From here on the grid has a single column, so this count covers the row axes alone and can be
  // multiplied by the parts of the last axis.
  const std::uint32_t base_tiles = grid.tiling.tile_count;
  for (const std::uint32_t parts : {2u, 4u, 8u, 16u, 32u}) {
    // The last extent must divide evenly into 4 * parts, and the tiles must hold parts copies of
    // the row grid. With 64 tiles, 8 row tiles and a last extent of 256, parts 2, 4 and 8 pass,
    // while 16 fails because 64 / 16 = 4 is below 8.
    if (s[n - 1] % (4 * parts) != 0 || tiles / parts < base_tiles) continue;
    OperatorPlan variant = base;
    variant.dispatch = op::OperatorDispatch{op::OperatorDispatch::LayerNorm{static_cast<std::uint16_t>(parts)}};
    auto& out = variant.requirements.output.format.layout;
    out.tiling.tile_count = static_cast<std::uint16_t>(parts * base_tiles);
    bool resolvable = true;
    for (auto& a : out.tiling.axes) {
      const auto dimension = resolve_axis(a.axis, n);
      if (!dimension) {
        resolvable = false;
        break;
      }
      // The last axis takes the parts and keeps its stride of 1, while the row axes are spread out
      // to make room. With 4 parts, a row stride of 1 becomes 4, so tiles 0 to 3 share the first
      // row partition.
      if (*dimension == n - 1) {
        a.partitions = static_cast<std::uint16_t>(parts);
      } else if (a.tile_stride) {
        a.tile_stride = static_cast<std::uint16_t>(parts * *a.tile_stride);
      }
    }
    if (!resolvable) continue;
    const layout::TensorType variant_type{r.output, variant.requirements.output.format};
    for (std::size_t i = 0; i < count; ++i) {
      auto& l = variant.requirements.inputs[i].format.layout;
      l.order = out.order;
      l.memory_class = out.memory_class;
    }
    // Unlike the base plan, a split variant is dropped when an input has no matching tiling,
    // because all its inputs must follow the split of the output.
    if (!lay_inputs_pointwise(variant, r.inputs, variant_type, true)) continue;
    fitted.push_back(std::move(variant));
  }
  return fitted;
}

// Gives input k and the output the layout the input already has, so that operand needs no layout
// change. An index outside either list, or an output precision that differs from the input's,
// yields no plan.
std::vector<OperatorPlan> fit_preserving_input(const OperatorPlan& plan, std::size_t k, const PlanExpansionRequest& r) {
  auto reqs = plan.requirements;
  if (k >= r.inputs.size() || k >= reqs.inputs.size() || reqs.output.format.precision != reqs.inputs[k].format.precision) {
    return {};
  }
  const Layout& kept = r.inputs[k].format.layout;
  OperatorPlan fitted = plan;
  fitted.requirements.inputs[k].format.layout = kept;
  fitted.requirements.output.format.layout = kept;
  if (std::holds_alternative<op::MidOperator::Add>(plan.op.value)) {
    if (r.inputs[k].shape != r.output) return {};
    // A smaller operand can be broadcast only when the kept layout is row-major. In any other
    // order each input must have the output's shape, since the loop below gives all of them the
    // same layout, tiling included.
    if (!std::holds_alternative<ElementOrder::RowMajor>(kept.order.value) &&
        !std::all_of(r.inputs.begin(), r.inputs.end(),
                     [&](const layout::TensorType& t) { return t.shape == r.output; })) {
      return {};
    }
    for (auto& input : fitted.requirements.inputs) input.format.layout = kept;
  }
  return {std::move(fitted)};
}

std::vector<OperatorPlan> fit_template(const catalogue::ConcreteOperatorCandidate& candidate,
                                       const PlanExpansionRequest& r) {
  const auto& policy = candidate.format_policy.value;
  if (std::holds_alternative<OperatorFormatPolicy::Concrete>(policy)) return {candidate.plan};
  if (std::holds_alternative<OperatorFormatPolicy::RowMajorGrid>(policy)) return fit_to_row_grid(candidate.plan, false, r);
  if (std::holds_alternative<OperatorFormatPolicy::RowMajorRows>(policy)) return fit_to_row_grid(candidate.plan, true, r);
  // After the three tests above, the policy must be PreserveInputLayout, as std::get throws on any
  // other alternative. A new policy needs its own branch before this line.
  return fit_preserving_input(candidate.plan, std::get<OperatorFormatPolicy::PreserveInputLayout>(policy).input, r);
}

// Packed outputs, independent parameter storage, then legality and aliasing.
void finish_entry(std::vector<OperatorPlan> entry, const PlanExpansionRequest& r, resolved::ResolutionMemo& memo,
                  UniquePlans& out) {
  const GemmOutputPacking packing = r.config.gemm_output_packing;
  // Native never adds packed forms, Automatic adds them only when the request carries a grouped
  // layout, and any other setting adds them regardless of grouping.
  const bool add_packed =
      !(packing == GemmOutputPacking::Native || (packing == GemmOutputPacking::Automatic && !r.grouped_layout));
  if (add_packed) {
    // The count is fixed before the loop because packed forms are appended to the same vector and
    // must not be packed again. Entries are reached by index, since an append may move the
    // storage.
    const std::size_t count = entry.size();
    for (std::size_t i = 0; i < count; ++i) {
      const auto* blocked = std::get_if<op::OperatorDispatch::BlockedGemm>(&entry[i].dispatch.value);
      if (blocked == nullptr || !std::holds_alternative<op::GemmDistribution::OutputStationary>(blocked->distribution.value)) {
        continue;
      }
      if (auto packed = packed_gemm_output(entry[i], r.output)) entry.push_back(std::move(*packed));
    }
  }
  {
    UniquePlans unique_entry(entry);
    for (std::size_t input = 0; input < r.parameters.size(); ++input) {
      if (!r.parameters[input]) continue;
      // Taking the count anew for each parameter lets variants made for one parameter be combined
      // with those of the next. One plan and two parameters with one new variant per plan grow
      // from 1 to 2 to 4 plans, which covers each combination.
      const std::size_t count = entry.size();
      for (std::size_t i = 0; i < count; ++i) {
        for (auto& variant : independent_parameter_storage(entry[i], r.inputs, input, r.config)) {
          unique_entry.append(std::move(variant));
        }
      }
    }
  }
  for (auto& plan : entry) {
    // Support is checked only now, when packing and storage choices have settled the formats.
    // Aliasing is resolved for the same reason just before the append, as it compares the final
    // layouts and precisions.
    if (!plan.supports(r.inputs, r.output, memo)) continue;
    plan.requirements.output_aliasing = resolved_output_aliasing(plan, r.inputs, r.output);
    out.append(std::move(plan));
  }
}

void expand_catalogue(const PlanExpansionRequest& r, const ParallelGemmExpansion& parallel_gemm,
                      resolved::ResolutionMemo& memo, std::vector<OperatorPlan>& plans) {
  UniquePlans out(plans);
  const auto& kind = r.operation.kind;
  const auto* options = std::get_if<graph::GemmOptions>(&kind.value);
  const auto precision_it = r.config.gemm_precisions.find(r.operation.id);
  const layout::Precision* forced =
      precision_it == r.config.gemm_precisions.end() ? nullptr : &precision_it->second;

  for (const auto& candidate : r.config.operator_candidates) {
    if (const auto* parallel = std::get_if<catalogue::OperatorCandidate::ParallelGemm>(&candidate.value)) {
      // A parallel entry applies only to a GEMM with exactly its options. A configured precision
      // replaces the one in the entry, so the entry is never skipped for its precision.
      if (options == nullptr || *options != parallel->options) continue;
      const op::MidOperator gemm{op::MidOperator::Gemm{
          .options = parallel->options,
          .multiply = forced ? *forced : parallel->multiply,
          .accumulate = forced ? accumulation_for(*forced) : parallel->accumulate}};
      finish_entry(parallel_gemm(gemm, parallel->tile_count), r, memo, out);
      continue;
    }
    const auto& concrete = std::get<catalogue::ConcreteOperatorCandidate>(candidate.value);
    if (!catalogue::operator_matches(kind, concrete.plan.op)) continue;
    if (const auto* gemm = std::get_if<op::MidOperator::Gemm>(&concrete.plan.op.value); gemm && forced) {
      const op::MidOperator::Gemm effective{
          .options = gemm->options, .multiply = *forced, .accumulate = accumulation_for(*forced)};
      // A concrete template is not rewritten to the configured precision but skipped unless it
      // already has it. With F16 configured, a template that multiplies in F16 and accumulates in
      // F32 is skipped as well.
      if (*gemm != effective) continue;
    }
    finish_entry(fit_template(concrete, r), r, memo, out);
  }
}

// The batch-split forms of the plans expansion would refuse for stacking
// batch matrices in one shard. When every plan is refused, the forms take the
// list's place. When only some are, the forms follow the list, which keeps
// its order: the accepted plans of such an operation may all be ones that
// rearrange both operands and the result into another precision and order,
// in pieces too small and too many for the per-tile transfer limit, while a
// split form takes the operands as they are and holds one matrix per tile.
void split_stacked_batches(const PlanExpansionRequest& r, resolved::ResolutionMemo& memo,
                           std::vector<OperatorPlan>& out) {
  std::vector<bool> stacked;
  // One flag per plan, at the same index as in the list. The list must therefore stay unchanged
  // until the loop below has read the flags.
  for (const OperatorPlan& plan : out) stacked.push_back(copies_stacked_matrices(plan, r.inputs, r.output, memo));
  if (std::ranges::find(stacked, true) == stacked.end()) return;
  const bool every = std::ranges::find(stacked, false) == stacked.end();
  std::vector<OperatorPlan> split;
  UniquePlans unique_split(split);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!stacked[i]) continue;
    auto variant = batch_split_gemm(out[i], r.inputs, r.output);
    // The split form has different layouts from the plan it came from, so the earlier support and
    // memory checks do not cover it and both are made again.
    if (!variant || !variant->supports(r.inputs, r.output, memo)) continue;
    if (!lowering::plan_fits_operator_memory(*variant, r.inputs, r.output, r.config, memo)) continue;
    variant->requirements.output_aliasing = resolved_output_aliasing(*variant, r.inputs, r.output);
    unique_split.append(std::move(*variant));
  }
  ZUR_LOG(Debug, "zur_codegen::mid::candidates", "split stacked batch matrices over row partitions",
          zur_common::log::field("source_operation", r.operation.id),
          zur_common::log::field("refused", static_cast<std::size_t>(std::ranges::count(stacked, true))),
          zur_common::log::field("kept", every ? std::size_t{0} : out.size()),
          zur_common::log::field("split", split.size()));
  if (every) {
    // The list may become empty here, when no split form passed the checks. In the mixed case
    // below nothing is removed, and the stacked plans stay in the list beside their split forms.
    out = std::move(split);
    return;
  }
  UniquePlans unique_out(out);
  for (OperatorPlan& plan : split) unique_out.append(std::move(plan));
}

bool packed_output_order(const OperatorPlan& plan) {
  return plan.requirements.output.format.layout.order.gemm_output_group().has_value();
}

}  // namespace

std::vector<OperatorPlan> expand_plans(const PlanExpansionRequest& r, const ParallelGemmExpansion& parallel_gemm) {
  const graph::Operation& operation = r.operation;
  const GemmPlanConstraint* constraint = nullptr;
  // The first constraint for the operation wins, and later ones for the same operation are
  // ignored.
  for (const auto& c : r.config.gemm_plan_constraints) {
    if (c.source_operation == operation.id.index) {
      constraint = &c;
      break;
    }
  }

  std::vector<OperatorPlan> out;
  const bool attention = std::holds_alternative<graph::AttentionOptions>(operation.kind.value);
  if (attention && r.inputs.size() == 3) {
    // On a false result the list is returned as it stands, without catalogue entries, the memory
    // filter or the GEMM constraint.
    if (!attention::append_attention_plans(operation, r.inputs, r.config, out)) return out;
    attention::retain_attention_strategy(out, r.config.attention_strategy);
  } else if (const auto* slice = std::get_if<graph::AxisSlice>(&operation.kind.value); slice && r.inputs.size() == 1) {
    append_slice_plans(*slice, r.inputs[0], r.output, r.config, out);
  } else if (const auto* view = std::get_if<graph::view::AxisFactorView>(&operation.kind.value);
             view && r.inputs.size() == 1) {
    append_view_plans(*view, r.inputs[0], r.output, r.config, r.direct_consumer_layouts, out);
  }

  // In-place work needs a single input with exactly the output's shape. The Always streaming
  // policy leaves these plans out.
  if (r.inputs.size() == 1 && r.inputs[0].shape == r.output &&
      r.config.conversion_streaming != ConversionStreamingPolicy::Always) {
    append_in_place_pointwise_plans(operation.kind, r.inputs[0], r.output, r.config, out);
  }

  // The legality and tile-memory checks read the same layouts over and over.
  resolved::ResolutionMemo memo;
  expand_catalogue(r, parallel_gemm, memo, out);

  // Runs after the catalogue stage so that the scale choice also covers attention plans that came
  // from catalogue entries.
  if (attention) attention::retain_attention_fp8_scales(out, r.config.attention_fp8_scales);
  const bool packed_only = r.config.gemm_output_packing == GemmOutputPacking::Packed;
  std::erase_if(out, [&](const OperatorPlan& plan) {
    if (packed_only && std::holds_alternative<op::MidOperator::Gemm>(plan.op.value) && !packed_output_order(plan)) {
      return true;
    }
    return !lowering::plan_fits_operator_memory(plan, r.inputs, r.output, r.config, memo);
  });
  // Splitting follows the filter, so only plans that fit in memory are considered for it. The
  // constraint comes after both and thus also applies to the split forms; it may leave no plan,
  // which the log shows as a count of zero.
  split_stacked_batches(r, memo, out);
  if (constraint != nullptr) {
    std::erase_if(out, [&](const OperatorPlan& plan) { return !plan_matches_gemm_constraint(plan, *constraint); });
    ZUR_LOG(Info, "zur_codegen::mid::candidates", "applied GEMM plan constraint",
            zur_common::log::field("source_operation", constraint->source_operation),
            zur_common::log::field("matching_plans", out.size()), zur_common::log::field("constraint", *constraint));
  }
  return out;
}

}  // namespace zur_codegen::mid::candidates
