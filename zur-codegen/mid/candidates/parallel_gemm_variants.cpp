/*
 * Enumerates parallel-reduction grids for one GEMM, scores them with closed-form estimates, and
 * expands the surviving ones into full operator plans. `extents_of` first turns the request into
 * block counts that both the scoring and the expansion use. `parallel_grid_proxies` then produces
 * the estimates, and `parallel_gemm_variants` filters them by constraint or frontier. A
 * `GridPlanner` builds the layouts for each kept grid and appends the plans to the shared result.
 * Arithmetic on shape-dependent products saturates, so oversized shapes rank as very costly
 * instead of wrapping round.
 */
#include "zur-codegen/mid/candidates/parallel_gemm_variants.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "zur-codegen/mid/candidates/packed_gemm_output.hpp"
#include "zur-codegen/mid/catalogue.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::mid::candidates {
namespace {

using layout::AxisTiling;
using layout::Layout;
using layout::TensorAxis;
using zur_common::div_ceil;
using zur_common::saturating_add;
using zur_common::saturating_mul;

constexpr std::uint64_t kMax16 = 65535;

// The figures of the operation that every grid shares.
struct Extents {
  std::uint64_t batch = 1;
  std::uint32_t rows = 0;      // R
  std::uint32_t n = 0;         // the right operand's columns
  std::uint64_t block_width = 16;  // bs
  std::uint64_t element_bytes = 2; // eb
  std::uint32_t column_blocks = 0; // CB
  std::uint32_t inner_blocks = 0;  // KB
  // The grouped column block count G, when the hint fits.
  std::optional<std::uint32_t> grouped_blocks;
};

// Maps both orientations onto one set of names. For an m by k times k by n product, the normal
// orientation takes rows from m and columns from n, and the other one swaps them. The inner
// dimension k is read from the left operand alone.
std::optional<Extents> extents_of(const ParallelGemmRequest& r) {
  const auto* gemm = std::get_if<op::MidOperator::Gemm>(&r.gemm.value);
  if (gemm == nullptr || r.inputs.size() != 2 || r.inputs[0].shape.rank() < 2 || r.inputs[1].shape.rank() < 2) {
    return std::nullopt;
  }
  const auto& left = r.inputs[0].shape.dims;
  const std::uint32_t m = left[left.size() - 2];
  const std::uint32_t k = left[left.size() - 1];
  Extents e;
  e.n = r.inputs[1].shape.dims.back();
  for (std::size_t i = 0; i + 2 < left.size(); ++i) e.batch = saturating_mul<std::uint64_t>(e.batch, left[i]);
  const bool normal = r.orientation == op::GemmOrientation::Normal;
  e.rows = normal ? m : e.n;
  const std::uint32_t columns = normal ? e.n : m;
  const bool fp8 = std::holds_alternative<layout::Precision::F8F143>(gemm->multiply.value);
  e.block_width = fp8 ? 32 : 16;
  e.element_bytes = gemm->multiply.element_size();
  e.column_blocks = div_ceil(columns, 16u);
  e.inner_blocks = div_ceil(k, static_cast<std::uint32_t>(e.block_width));
  // Both counts must fit 16 bits because the estimates and plan fields store them that way.
  if (e.column_blocks > kMax16 || e.inner_blocks > kMax16) return std::nullopt;
  if (normal && r.hint && r.hint->groups != 0 && r.hint->column_block != 0 && columns % r.hint->groups == 0) {
    // Each group is rounded up to whole column blocks separately. With 96 columns, 3 groups and a
    // column block of 20, each group has 32 columns and needs 2 blocks, so G is 6, which equals
    // the 6 blocks of 16 columns and is accepted. A column block of 32 gives G = 3, below 6, and
    // is dropped.
    const std::uint64_t g = std::uint64_t{r.hint->groups} * div_ceil(columns / r.hint->groups, r.hint->column_block);
    const std::uint64_t blocks = std::min<std::uint64_t>(g, std::numeric_limits<std::uint32_t>::max());
    if (blocks <= kMax16 && blocks >= e.column_blocks) e.grouped_blocks = static_cast<std::uint32_t>(blocks);
  }
  return e;
}

// Rows per row partition of a grid.
std::uint64_t rows_per_partition(const Extents& e, std::uint32_t row_partitions, bool grouped_swapped,
                                 std::uint32_t groups) {
  // Grouped rows are rounded within each group instead of over the whole axis. For 100 rows, 2
  // groups and 4 row partitions, a group has 50 rows or 4 blocks of 16, shared by 2 partitions,
  // which makes 32 rows each; ungrouped it would be 25. `row_partitions` must be a nonzero
  // multiple of `groups`, or the last division is by zero.
  if (!grouped_swapped) return div_ceil(e.rows, row_partitions);
  const std::uint64_t group_blocks = div_ceil<std::uint64_t>(e.rows / groups, 16);
  return 16 * div_ceil<std::uint64_t>(group_blocks, row_partitions / groups);
}

// Counts axes from the end, so 1 is the last axis and 2 the one before it. The result points into
// the layout passed in and is null when that axis is not tiled.
AxisTiling* first_on(Layout& l, std::uint16_t from_end) {
  for (auto& a : l.tiling.axes) {
    if (a.axis == TensorAxis{TensorAxis::FromEnd{from_end}}) return &a;
  }
  return nullptr;
}

void block_by_16(AxisTiling& a) {
  a.block_size = 16;
  a.padding_multiple = 16;
  a.padding = layout::Padding::Zero;
}

// Pads a row axis to an even count of rows.
void even_rows(AxisTiling& a) {
  // An odd block size goes up by one, for example 25 becomes 2 * 13 = 26, and an even one stays as
  // it is.
  a.block_size = 2 * div_ceil(a.block_size, 2u);
  a.padding_multiple = 2 * div_ceil(a.padding_multiple, 2u);
  a.padding = layout::Padding::Zero;
}

// Clamps at 65535 so that a large partition product does not wrap to a small one in the cast.
std::uint16_t saturating_u16(std::uint64_t v) { return static_cast<std::uint16_t>(std::min(v, kMax16)); }

// Expands one grid at a time: `grid` builds the input layouts, `output_variants` adds an output
// layout and stagings, `pack` chooses the output form and `append` stores the plan. It holds only
// references, so the request, extents and result must outlive it.
struct GridPlanner {
  const ParallelGemmRequest& r;
  const Extents& e;
  ParallelGemmVariants& out;

  // Every plan is stored through here, which keeps the grouped count in step with `plans`. The
  // count is taken before the plan is moved from.
  void append(op::OperatorPlan plan) {
    if (has_grouped_output(plan)) ++out.generated_grouped_variants;
    out.plans.push_back(std::move(plan));
  }

  void grid(const ParallelGridProxy& g) {
    const bool normal = r.orientation == op::GemmOrientation::Normal;
    const std::uint32_t rp = g.row_partitions;
    const std::uint32_t cp = g.column_partitions;
    const std::uint32_t p = g.inner_partitions;
    const auto cbp = div_ceil<std::uint32_t>(g.column_blocks, cp);
    // Partitions take the rounded-up share: 10 inner blocks over 4 partitions give 3 blocks each,
    // or 48 elements at a block width of 16.
    const std::uint64_t kbp = div_ceil<std::uint32_t>(e.inner_blocks, p);
    const std::uint64_t inner_block = kbp * e.block_width;
    if (inner_block > kMax16) return;
    const auto ib = static_cast<std::uint16_t>(inner_block);
    // The product fits 16 bits because the enumeration keeps it within the 16-bit tile count.
    const auto used = static_cast<std::uint16_t>(rp * cp * p);
    const std::uint32_t column_block = 16 * cbp;

    // The memory class varies only for the weights, which are the right operand in the normal
    // orientation and the left one otherwise. The other operand gets an AMP layout spread over the
    // used tiles.
    for (const auto memory_class : {layout::MemoryClass::Zur21Standard, layout::MemoryClass::Zur21Interleaved}) {
      Layout in0 = normal ? Layout::amp_left_parallel_grid(ib, used, g.row_partitions, g.column_partitions,
                                                           g.inner_partitions)
                          : Layout::transposed_block_major_matrix_storage(ib, column_block, g.column_partitions,
                                                                          g.inner_partitions, g.row_partitions,
                                                                          memory_class);
      Layout in1 = normal ? Layout::block_major_matrix_storage(ib, column_block, g.column_partitions,
                                                               g.inner_partitions, 1, memory_class)
                          : Layout::amp_transposed_left_parallel_grid(ib, used, g.row_partitions,
                                                                      g.column_partitions, g.inner_partitions);
      Layout& weights = normal ? in1 : in0;
      if (auto* columns = first_on(weights, normal ? 1 : 2)) block_by_16(*columns);

      for (const auto& [rr, rc] : result_partitionings(g)) {
        const std::uint16_t result_rows = saturating_u16(std::uint64_t{rp} * rr);
        const std::uint16_t result_columns = saturating_u16(std::uint64_t{cp} * rc);
        const std::uint32_t output_block = rc >= 2 ? 16 : column_block;
        // Both tile orders are tried only when the grid has several rows and several columns and
        // the result is not split again. With a single row or column the two orders would visit
        // the tiles alike.
        const bool both_orders = result_rows != 1 && result_columns != 1 && rr == 1 && rc == 1;
        for (const bool column_major : {false, true}) {
          if (column_major && !both_orders) continue;
          output_variants(g, in0, in1, output_block, result_rows, result_columns, column_major, rr, rc);
        }
      }
    }
  }

  // Lists how the result may be split over the inner partitions, starting with no split. If the
  // output is unconstrained, factor pairs whose product is exactly p follow. With p = 4, at least
  // 2 rows and exactly 4 column blocks per partition, these are (1, 4) and (2, 2). Since p is at
  // least 2, none of them repeats (1, 1).
  std::vector<std::pair<std::uint16_t, std::uint16_t>> result_partitionings(const ParallelGridProxy& g) const {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs{{1, 1}};
    const std::uint32_t p = g.inner_partitions;
    const std::uint32_t rows_max = std::min<std::uint32_t>({e.rows / g.row_partitions, 65535u, p});
    const std::uint32_t columns_per_part = e.column_blocks / g.column_partitions;
    const std::uint32_t columns_max = std::min(columns_per_part, p);
    if (r.unconstrained_output) {
      for (std::uint32_t rows = 1; rows <= rows_max; ++rows) {
        if (p % rows == 0 && p / rows <= columns_per_part) {
          pairs.emplace_back(static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(p / rows));
        }
      }
    }
    if (r.constraint != nullptr) {
      const std::pair<std::uint16_t, std::uint16_t> wanted{r.constraint->result_row_partitions,
                                                           r.constraint->result_column_partitions};
      // A constrained split may use fewer than p parts, but must fit the rows and column blocks
      // available, and is not added twice.
      if (wanted.first <= rows_max && wanted.second <= columns_max &&
          std::uint32_t{wanted.first} * wanted.second <= p &&
          std::find(pairs.begin(), pairs.end(), wanted) == pairs.end()) {
        pairs.push_back(wanted);
      }
    }
    return pairs;
  }

  // The input layouts are taken by value because the padding changes below belong to this variant
  // alone and must not carry over to the next result split.
  void output_variants(const ParallelGridProxy& g, Layout in0, Layout in1, std::uint32_t output_block,
                       std::uint16_t result_rows, std::uint16_t result_columns, bool column_major, std::uint16_t rr,
                       std::uint16_t rc) {
    const bool normal = r.orientation == op::GemmOrientation::Normal;
    const std::uint16_t tiles = saturating_u16(std::uint64_t{result_rows} * result_columns);
    Layout output = normal ? Layout::amp_output_grid(output_block, tiles, result_rows, result_columns, column_major)
                           : Layout::amp_transposed_left_result_grid(output_block, tiles, result_rows, result_columns,
                                                                     column_major);
    if (normal) output.order = layout::ElementOrder{layout::ElementOrder::Amp{layout::AmpOrder::Left}};
    if (auto* columns = first_on(output, normal ? 1 : 2)) block_by_16(*columns);

    const std::uint16_t row_axis = normal ? 2 : 1;
    AxisTiling* output_rows = first_on(output, row_axis);
    // The bound is half the rows, rounded up: 5 rows allow at most 3 row partitions. Blocks are
    // rounded to an even row count next, so each holds at least two rows and further partitions
    // would have nothing to hold.
    if (output_rows == nullptr || output_rows->partitions > e.rows - e.rows / 2) return;
    even_rows(*output_rows);
    // The AMP operand shares the row axis with the output, so it gets the same rounding.
    if (auto* amp_rows = first_on(normal ? in0 : in1, row_axis)) even_rows(*amp_rows);

    if (g.grouped) {
      if (!r.hint || r.hint->column_block == 0 || r.hint->groups == 0) return;
      AxisTiling* input_columns = first_on(in1, 1);
      AxisTiling* output_columns = first_on(output, 1);
      // Both partition counts must divide evenly by the group count, so that each group covers a
      // whole number of partitions.
      if (input_columns == nullptr || output_columns == nullptr || input_columns->partitions % r.hint->groups != 0 ||
          output_columns->partitions % r.hint->groups != 0) {
        return;
      }
      // The right operand's columns are the output's last axis in either orientation, so both
      // tilings get the same group settings. These replace the block size and padding set on those
      // axes earlier.
      for (AxisTiling* a : {input_columns, output_columns}) {
        a->block_size = r.hint->column_block;
        a->padding_multiple = r.hint->column_block;
        a->padding_groups = r.hint->groups;
        a->shard_padding_multiple = 1;
        a->padding = layout::Padding::Zero;
      }
    }

    std::vector<op::LocalOperandStaging> local_stagings{op::LocalOperandStaging::Direct};
    if (!normal) local_stagings.push_back(op::LocalOperandStaging::MatchRemote);
    std::vector<op::ReductionStaging> reduction_stagings;
    // A constraint fixes the reduction staging; without one, each local staging is paired with
    // both the complete and the streamed form.
    if (r.constraint != nullptr) {
      reduction_stagings.push_back(r.constraint->reduction_staging);
    } else {
      reduction_stagings = {op::ReductionStaging{op::ReductionStaging::Complete{}},
                            op::ReductionStaging{op::ReductionStaging::Streamed{}}};
    }
    const std::size_t weight = normal ? 1 : 0;
    for (const auto local : local_stagings) {
      for (const auto& staging : reduction_stagings) {
        const op::OperatorDispatch dispatch{op::OperatorDispatch::BlockedGemm{
            .inner_block = first_inner_block(g),
            .output_column_block = 16 * div_ceil<std::uint32_t>(g.column_blocks, g.column_partitions),
            .orientation = r.orientation,
            .distribution = op::GemmDistribution{op::GemmDistribution::ParallelReduction{
                .row_partitions = g.row_partitions,
                .column_partitions = g.column_partitions,
                .inner_partitions = g.inner_partitions,
                .result_row_partitions = rr,
                .result_column_partitions = rc,
                .reduction_staging = staging}}}};
        op::OperatorPlan plan = catalogue::gemm_plan(r.gemm, in0, in1, output, 16, dispatch);
        // Staging is set after the plan is built, and only on the weight operand.
        plan.requirements.inputs[weight].local_staging = local;
        pack(std::move(plan));
      }
    }
  }

  // Yields the same value as the inner block in `grid`, which has already rejected anything above
  // 65535.
  std::uint32_t first_inner_block(const ParallelGridProxy& g) const {
    return static_cast<std::uint32_t>(div_ceil<std::uint32_t>(e.inner_blocks, g.inner_partitions) * e.block_width);
  }

  // Native keeps the plan as it is. Packed keeps only the packed form, so a plan that cannot be
  // packed vanishes.
  void pack(op::OperatorPlan plan) {
    switch (r.config.gemm_output_packing) {
      case GemmOutputPacking::Native:
        append(std::move(plan));
        return;
      case GemmOutputPacking::Automatic:
        // The packed form is extra here: it is added ahead of the native plan only if there is a
        // grouping hint and some output demand matches the packed layout. The native plan is kept
        // either way.
        if (r.hint) {
          if (auto packed = packed_gemm_output(plan, r.output)) {
            const auto& l = packed->requirements.output.format.layout;
            if (std::any_of(r.demands.begin(), r.demands.end(),
                            [&](const demand::OutputDemand& d) { return d.matches(l, r.output); })) {
              append(std::move(*packed));
            }
          }
        }
        append(std::move(plan));
        return;
      case GemmOutputPacking::Packed:
        if (auto packed = packed_gemm_output(plan, r.output)) append(std::move(*packed));
        return;
    }
  }
};

}  // namespace

// For each pair of inner and column partition counts, takes the largest row partition count that
// fits the tiles, so a pair gives at most one ungrouped and one grouped estimate.
std::vector<ParallelGridProxy> parallel_grid_proxies(const ParallelGemmRequest& r) {
  std::vector<ParallelGridProxy> proxies;
  const auto e = extents_of(r);
  if (!e) return proxies;
  const std::uint32_t tiles = r.tile_count;
  const std::uint32_t most_inner = std::min(e->inner_blocks, tiles);
  if (most_inner < 2) return proxies;
  const bool normal = r.orientation == op::GemmOrientation::Normal;
  const std::uint32_t column_limit_blocks = e->grouped_blocks.value_or(e->column_blocks);
  // A grid must use at least half the tiles, rounded up: 4 of 7.
  const std::uint64_t min_used = tiles - tiles / 2;

  for (std::uint32_t p = 2; p <= most_inner; ++p) {
    const std::uint32_t column_limit = std::min(tiles / p, column_limit_blocks);
    for (std::uint32_t cp = 1; cp <= column_limit; ++cp) {
      struct Option {
        bool grouped;
        std::uint32_t column_blocks;
      };
      std::vector<Option> options;
      if (cp <= e->column_blocks) options.push_back({false, e->column_blocks});
      if (r.hint && r.hint->groups != 0) {
        const std::uint32_t groups = r.hint->groups;
        // In the normal orientation the groups lie along the column partitions, so `cp` must be a
        // multiple of the group count. In the other one they lie along the rows, and `rp` is
        // rounded down to a multiple below.
        if (normal && e->grouped_blocks && cp % groups == 0) options.push_back({true, *e->grouped_blocks});
        if (!normal && e->n % groups == 0) options.push_back({true, e->column_blocks});
      }
      for (const Option& option : options) {
        const bool grouped_swapped = option.grouped && !normal;
        // With 100 tiles, p = 4 and cp = 3, 25 tiles remain per inner partition, so rp is at most
        // 8 and the grid uses 96 tiles.
        std::uint32_t rp = std::min<std::uint32_t>(std::min<std::uint32_t>(e->rows, 65535), (tiles / p) / cp);
        if (grouped_swapped) rp -= rp % r.hint->groups;
        if (rp == 0) continue;
        const std::uint64_t used = std::uint64_t{rp} * cp * p;
        if (used < min_used) continue;
        const std::uint64_t rpp = rows_per_partition(*e, rp, grouped_swapped, r.hint ? r.hint->groups : 1);
        const std::uint64_t cbp = div_ceil(option.column_blocks, cp);
        const std::uint64_t kbp = div_ceil(e->inner_blocks, p);
        // Skips grids whose last inner partition would be empty. Nine inner blocks over 6
        // partitions take 2 each, and the first five already cover 10; over 5 partitions the first
        // four cover 8, so one block is left for the last.
        if (kbp * (p - 1) >= e->inner_blocks) continue;

        // With cbp = 2, kbp = 3, one batch and 10 rows this gives 6 * (40 + 160) = 1200.
        const std::uint64_t compute =
            saturating_mul(saturating_mul(cbp, kbp), saturating_add<std::uint64_t>(saturating_mul<std::uint64_t>(4, saturating_mul(e->batch, rpp)), 160));
        // The second term grows with the number of inner partitions. With cbp = 2, kbp = 3, rpp =
        // 10 and p = 4 the sum is 3 * 12 + 3 * 10 * 2 = 96.
        const std::uint64_t exchange = saturating_add(saturating_mul(kbp, saturating_add(cbp, rpp)),
                                                      saturating_mul(saturating_mul<std::uint64_t>(p - 1, rpp), cbp));
        const std::uint64_t bytes = saturating_mul(e->block_width, e->element_bytes);
        const std::uint64_t left_bytes = saturating_mul(saturating_mul(saturating_mul(e->batch, rpp), kbp), bytes);
        const std::uint64_t weight_bytes = saturating_mul(saturating_mul(saturating_mul(cbp, kbp), std::uint64_t{16}), bytes);
        const std::uint64_t result_blocks = saturating_mul(saturating_mul(e->batch, rpp), cbp);
        const std::uint64_t result_bytes = saturating_mul<std::uint64_t>(32, result_blocks);
        // Peak is the larger of two figures: operands and result held together, or 128 bytes per
        // result block, so the second wins when the operands are small beside the result.
        const std::uint64_t peak = std::max(saturating_add(saturating_add(left_bytes, weight_bytes), result_bytes),
                                            saturating_mul<std::uint64_t>(128, result_blocks));
        if (!parallel_grid_fits_budget(peak, saturating_add(weight_bytes, result_bytes))) continue;
        proxies.push_back(ParallelGridProxy{.compute_cycles = compute,
                                            .exchange_volume = exchange,
                                            .peak_bytes = peak,
                                            .idle_tiles = tiles - used,
                                            .row_partitions = static_cast<std::uint16_t>(rp),
                                            .column_partitions = static_cast<std::uint16_t>(cp),
                                            .inner_partitions = static_cast<std::uint16_t>(p),
                                            .column_blocks = static_cast<std::uint16_t>(option.column_blocks),
                                            .grouped = option.grouped});
      }
    }
  }
  return proxies;
}

// An unsuitable request gives none, while a suitable one with no fitting grid gives a result with
// no plans.
std::optional<ParallelGemmVariants> parallel_gemm_variants(const ParallelGemmRequest& r) {
  const auto e = extents_of(r);
  if (!e) return std::nullopt;
  ParallelGemmVariants out;
  const auto proxies = parallel_grid_proxies(r);
  out.generated_grids = proxies.size();

  std::vector<ParallelGridProxy> kept;
  // The constrained grid is picked from the enumerated estimates, so it must still pass the tile
  // and memory checks. A grouped and an ungrouped estimate with the same partition counts are both
  // kept, and a different orientation keeps nothing.
  if (r.constraint != nullptr) {
    for (const auto& proxy : proxies) {
      if (r.constraint->orientation == r.orientation && proxy.row_partitions == r.constraint->row_partitions &&
          proxy.column_partitions == r.constraint->column_partitions &&
          proxy.inner_partitions == r.constraint->inner_partitions) {
        kept.push_back(proxy);
      }
    }
  } else {
    kept = parallel_grid_frontier(proxies);
  }
  out.proxy_frontier_grids = kept.size();

  GridPlanner planner{r, *e, out};
  for (const auto& proxy : kept) planner.grid(proxy);
  return out;
}

bool has_grouped_output(const op::OperatorPlan& plan) {
  const auto& axes = plan.requirements.output.format.layout.tiling.axes;
  // A single padding group counts as ungrouped, so the threshold is 2.
  return std::any_of(axes.begin(), axes.end(), [](const AxisTiling& a) { return a.padding_groups >= 2; });
}

void log_retained_parallel_gemm_candidates(op::GemmOrientation orientation, const ParallelGemmVariants& variants,
                                           std::span<const op::OperatorPlan> retained) {
  // Counts grouped plans among those the caller kept, to set beside the number generated.
  const auto grouped = static_cast<std::size_t>(std::count_if(retained.begin(), retained.end(), has_grouped_output));
  ZUR_LOG(Debug, "zur_codegen::mid::candidates", "retained parallel GEMM candidates",
          zur_common::log::field("orientation", orientation),
          zur_common::log::field("generated_grids", variants.generated_grids),
          zur_common::log::field("proxy_frontier_grids", variants.proxy_frontier_grids),
          zur_common::log::field("generated_variants", variants.plans.size()),
          zur_common::log::field("generated_grouped_variants", variants.generated_grouped_variants),
          zur_common::log::field("retained_grouped_variants", grouped),
          zur_common::log::field("retained_variants", retained.size()));
}

}  // namespace zur_codegen::mid::candidates
