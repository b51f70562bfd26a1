/*
 * Checks how a GEMM is split over a grid of row, column and inner partitions, from the first list
 * of grids to the plans that are kept. parallel_grid_proxies gives figures for each grid that
 * passes the tile and memory rules, parallel_grid_frontier drops the dominated ones, and
 * parallel_gemm_variants returns plans together with counts of the earlier stages. The candidate
 * functions then prune those plans with a cost model, unless a constraint names the plans to keep.
 * The Gemm fixture builds the request for each of these stages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "candidates_test_support.hpp"
#include "zur-codegen/mid/candidates/parallel_reduction_candidates.hpp"
#include "zur-common/log.hpp"

namespace candidates_parallel_grids_test {

namespace {

using namespace candidates_test;
using mid::candidates::ParallelGemmRequest;
using mid::candidates::ParallelGridProxy;
using mid::op::GemmOrientation;
using mid::op::OperatorDispatch;
using mid::op::OperatorPlan;

// Accumulation is F32 only for an F32 multiply; F16 and the FP8 formats both accumulate in F16.
mid::op::MidOperator gemm_of(const Precision& multiply) {
  return mid::op::MidOperator{mid::op::MidOperator::Gemm{
      {}, multiply, multiply == f32() ? mid::op::AccumulationPrecision::F32 : mid::op::AccumulationPrecision::F16}};
}

// A GEMM of left [1, M, K] by right [1, K, N] in `orientation`.
struct Gemm {
  mid::op::MidOperator op = gemm_of(f16());
  std::vector<TensorType> inputs;
  graph::TensorShape output;
  mid::PipelineConfig config{64};

  Gemm(std::uint32_t m, std::uint32_t k, std::uint32_t n, std::uint16_t tiles) : config(tiles) {
    // Both operands get this layout whatever the tile count, so the tests differ in shapes, tiles,
    // operator and config but not in how the inputs are laid out.
    const TensorFormat format{f16(), Layout::amp_left(64, 1)};
    inputs = {TensorType{{1, m, k}, format}, TensorType{{1, k, n}, format}};
    output = {1, m, n};
  }

  // Reads the members at the time of the call, so a test may change op, config or inputs first and
  // then ask for a request. The constraint is passed as a plain pointer, null for none, and has to
  // outlive the use of the request.
  ParallelGemmRequest request(GemmOrientation orientation = GemmOrientation::Normal,
                              const mid::GemmPlanConstraint* constraint = nullptr) const {
    return ParallelGemmRequest{.gemm = op,
                               .tile_count = config.tile_count,
                               .inputs = inputs,
                               .output = output,
                               .config = config,
                               .orientation = orientation,
                               .unconstrained_output = false,
                               .constraint = constraint,
                               .hint = std::nullopt,
                               .demands = {}};
  }
};

// Doubles as a check: std::get throws if the plan is not a blocked GEMM with a parallel reduction,
// which fails the test that called it.
const mid::op::GemmDistribution::ParallelReduction& grid_of(const OperatorPlan& plan) {
  return std::get<mid::op::GemmDistribution::ParallelReduction>(
      std::get<OperatorDispatch::BlockedGemm>(plan.dispatch.value).distribution.value);
}

TEST(ParallelGrids, AGridMustUseHalfTheTiles) {
  // KB = 992 inner blocks: 31 inner partitions on one tile row and column
  // use 31 of 64 tiles and are skipped; 32 use exactly half and are kept.
  const Gemm g(1, 992 * 16, 16, 64);
  // 992 = 31 x 32, so both inner counts divide the blocks evenly and leave no partition empty.
  // Tile use is therefore the one thing that separates them.
  const auto proxies = mid::candidates::parallel_grid_proxies(g.request());
  const auto with_inner = [&](std::uint16_t p) {
    return std::find_if(proxies.begin(), proxies.end(), [&](const ParallelGridProxy& x) { return x.inner_partitions == p; });
  };
  EXPECT_EQ(with_inner(31), proxies.end());
  ASSERT_NE(with_inner(32), proxies.end());
  EXPECT_EQ(with_inner(32)->idle_tiles, 32u);
  for (const auto& p : proxies) EXPECT_GE(64u - p.idle_tiles, 32u);
}

TEST(ParallelGrids, EmptyLastInnerPartitionIsSkipped) {
  // KB = 5: four inner partitions of 2 blocks leave the last one empty.
  const Gemm g(64, 5 * 16, 64, 64);
  for (const auto& p : mid::candidates::parallel_grid_proxies(g.request())) EXPECT_NE(p.inner_partitions, 4);
  const Gemm three(64, 6 * 16, 64, 64);  // KB = 6 takes 4 partitions of 2 blocks
  const auto proxies = mid::candidates::parallel_grid_proxies(three.request());
  // Three partitions of 2 blocks cover the 6 blocks exactly, so the last one has work and the grid
  // stays.
  EXPECT_TRUE(std::any_of(proxies.begin(), proxies.end(), [](const auto& p) { return p.inner_partitions == 3; }));
}

TEST(ParallelGrids, MemoryBudget) {
  // Both limits are inclusive, and exceeding either one by a single byte is enough to reject the
  // grid.
  EXPECT_TRUE(mid::candidates::parallel_grid_fits_budget(586960, 424880));
  EXPECT_FALSE(mid::candidates::parallel_grid_fits_budget(586961, 424880));
  EXPECT_FALSE(mid::candidates::parallel_grid_fits_budget(586960, 424881));

  // Every figure of an F16 grid is a multiple of 32 bytes, so real grids meet
  // the limits at the nearest such figures. On two tiles with K = 96 (three
  // inner blocks per partition): peak = 128 M + 1,536.
  struct Case {
    std::uint32_t m, n;
    bool kept;
    std::uint64_t peak;
  };
  // The first pair meets the peak limit: 128 x 4,573 + 1,536 = 586,880 fits in 586,960, while one
  // more row gives 587,008. The second pair meets the other limit: 270 column blocks give 423,360,
  // and 271 give 424,928, which is over 424,880. The peak of 423,456 is that 423,360 plus 96 bytes
  // for one row of 48 F16 elements of the left operand.
  for (const Case& c : std::vector<Case>{{4573, 16, true, 586880},
                                         {4574, 16, false, 0},
                                         // W + 32 O = 1,568 x 270 = 423,360 with 270 column blocks
                                         {1, 270 * 16, true, 423456},
                                         {1, 271 * 16, false, 0}}) {
    const Gemm g(c.m, 96, c.n, 2);
    const auto proxies = mid::candidates::parallel_grid_proxies(g.request());
    // Two tiles leave room for a single grid, one row by one column by two inner partitions, so a
    // rejected case has no proxy at all.
    ASSERT_EQ(proxies.size(), c.kept ? 1u : 0u) << c.m << " " << c.n;
    if (c.kept) {
      EXPECT_EQ(proxies[0].peak_bytes, c.peak);
    }
  }
}

TEST(ParallelGrids, FpEightUsesThirtyTwoElementInnerBlocks) {
  Gemm f16_gemm(64, 64, 64, 4);
  Gemm f8_gemm = f16_gemm;
  // Only the operator changes and the inputs stay F16, so the inner block size follows from the
  // multiply precision and not from the operands' element type.
  f8_gemm.op = gemm_of(f8(-1));
  // Several grids share an inner count with different rows and columns, so the counts are sorted
  // and made unique before they are compared.
  const auto inner = [](const std::vector<ParallelGridProxy>& proxies) {
    std::vector<std::uint16_t> out;
    for (const auto& p : proxies) out.push_back(p.inner_partitions);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  // K = 64 is four F16 inner blocks. Three partitions would take 2 blocks each and leave the third
  // empty, so 2 and 4 remain. In FP8 it is two blocks, which allows 2 alone.
  EXPECT_EQ(inner(mid::candidates::parallel_grid_proxies(f16_gemm.request())), (std::vector<std::uint16_t>{2, 4}));
  const auto f8_proxies = mid::candidates::parallel_grid_proxies(f8_gemm.request());
  EXPECT_EQ(inner(f8_proxies), (std::vector<std::uint16_t>{2}));
  // Rp = 2, Cp = 1, P = 2: 32 rows and 4 column blocks per tile, one 32-byte
  // inner block: A = 1,024, W = 2,048, O = 128 result blocks; 128 O is the peak.
  const auto it = std::find_if(f8_proxies.begin(), f8_proxies.end(),
                               [](const auto& p) { return p.row_partitions == 2 && p.column_partitions == 1; });
  ASSERT_NE(it, f8_proxies.end());
  // The second term wins: 1,024 + 2,048 + 4,096 = 7,168 bytes against 128 x 128 = 16,384.
  EXPECT_EQ(it->peak_bytes, std::max<std::uint64_t>(1024 + 2048 + 32 * 128, 128 * 128));
  const auto variants = mid::candidates::parallel_gemm_variants(f8_gemm.request());
  ASSERT_TRUE(variants && !variants->plans.empty());
  for (const auto& plan : variants->plans) {
    EXPECT_EQ(std::get<OperatorDispatch::BlockedGemm>(plan.dispatch.value).inner_block, 32u);
  }
}

// The four compared figures come first. The row count serves the test as a label to recognise
// survivors by, and the fixed 1 and 4 are the same for each proxy.
ParallelGridProxy proxy(std::uint64_t cycles, std::uint64_t exchange, std::uint64_t peak, std::uint64_t idle,
                        std::uint16_t rows, std::uint16_t inner = 2, bool grouped = false) {
  return ParallelGridProxy{cycles, exchange, peak, idle, rows, 1, inner, 4, grouped};
}

TEST(ParallelGrids, Frontier) {
  const std::vector<ParallelGridProxy> proxies{
      proxy(10, 10, 10, 10, 1),          // removed by the fifth
      proxy(10, 10, 10, 10, 2),          // a tie: kept with the first until the fifth
      proxy(10, 10, 10, 11, 3),          // worse in one figure only: dropped
      proxy(1, 1, 1, 1, 4, 3),           // another inner count never competes
      proxy(9, 10, 10, 10, 5),           // dominates the first two
      proxy(20, 20, 20, 20, 6, 2, true), // grouped grids form their own class
      proxy(9, 10, 10, 10, 7),           // a tie with the fifth
  };
  // Dropping a proxy takes another one of the same inner count and grouping that is no worse in
  // any figure and better in at least one. The fifth beats the first two on cycles alone, 9
  // against 10, whereas the fifth and seventh are equal and both stay. The sixth is worse than the
  // fifth in all four figures and survives because it is grouped.
  const auto frontier = mid::candidates::parallel_grid_frontier(proxies);
  std::vector<std::uint16_t> rows;
  for (const auto& p : frontier) rows.push_back(p.row_partitions);
  // Sorted by the figures; the ties keep their order.
  EXPECT_EQ(rows, (std::vector<std::uint16_t>{4, 5, 7, 6}));
}

TEST(ParallelGrids, PlansAreLegalAndOrderedByOrientation) {
  const Gemm g(64, 64, 4096, 64);
  const auto normal = mid::candidates::parallel_gemm_variants(g.request(GemmOrientation::Normal));
  const auto swapped = mid::candidates::parallel_gemm_variants(g.request(GemmOrientation::Swapped));
  ASSERT_TRUE(normal && swapped);
  ASSERT_FALSE(normal->plans.empty());
  ASSERT_FALSE(swapped->plans.empty());
  for (const auto* variants : {&*normal, &*swapped}) {
    for (const auto& plan : variants->plans) {
      EXPECT_TRUE(plan.supports(g.inputs, g.output)) << zur_common::debug_string(plan);
      const auto& grid = grid_of(plan);
      // An output whose first axis has no tile stride also counts as column-major here, because an
      // empty optional differs from 1. Such a plan would have to pass the checks below as well.
      const bool column_major =
          plan.requirements.output.format.layout.tiling.axes[0].tile_stride != std::optional<std::uint16_t>(1);
      // The column-major tile order only for an unsplit result on a grid of
      // more than one row and column.
      if (column_major) {
        EXPECT_EQ(grid.result_row_partitions, 1);
        EXPECT_EQ(grid.result_column_partitions, 1);
        EXPECT_GT(grid.row_partitions, 1);
        EXPECT_GT(grid.column_partitions, 1);
      }
    }
  }
  // Swapped plans stage the weights both ways.
  EXPECT_TRUE(std::any_of(swapped->plans.begin(), swapped->plans.end(), [](const OperatorPlan& p) {
    return p.requirements.inputs[0].local_staging == mid::op::LocalOperandStaging::MatchRemote;
  }));
}

TEST(ParallelGrids, ConstraintKeepsExactlyTheNamedPlans) {
  const Gemm g(64, 64, 4096, 64);
  // The grid fills the machine, 16 x 1 x 4 = 64 tiles, and with one column partition the output
  // block is the full width of 4,096.
  mid::GemmPlanConstraint constraint{.source_operation = 0,
                                     .orientation = GemmOrientation::Normal,
                                     .row_partitions = 16,
                                     .column_partitions = 1,
                                     .inner_partitions = 4,
                                     .result_row_partitions = 1,
                                     .result_column_partitions = 1,
                                     .output_column_block = 4096,
                                     .weight_memory_class = mid::layout::MemoryClass::Zur21Interleaved,
                                     .reduction_staging = {mid::op::ReductionStaging::Streamed{}},
                                     .local_weight_staging = mid::op::LocalOperandStaging::Direct};
  auto config = g.config;
  // A limit of 1 cannot be told from a constraint that matches one plan, so it matters only
  // further down, where two plans match and both must come back.
  config.operator_candidate_limit = 1;
  Gemm limited = g;
  limited.config = config;
  ScriptedModel model;
  const auto normal =
      mid::candidates::parallel_reduction_candidates_for_orientation(limited.request(GemmOrientation::Normal, &constraint), model);
  // A single column partition rules out the column-major tile order, which leaves one plan for
  // this grid.
  ASSERT_EQ(normal.size(), 1u);
  EXPECT_TRUE(mid::candidates::plan_matches_gemm_constraint(normal[0], constraint));
  // No cost is asked for when a constraint is set, because the named plans are kept without
  // ranking.
  EXPECT_EQ(model.calls.load(), 0u);
  // The constraint names the Normal orientation, so the Swapped request has nothing that can
  // match.
  EXPECT_TRUE(mid::candidates::parallel_reduction_candidates_for_orientation(
                  limited.request(GemmOrientation::Swapped, &constraint), model)
                  .empty());
  // Only the pruning is bypassed: an 8 x 2 grid comes in both tile orders,
  // more plans than the limit of 1.
  constraint.row_partitions = 8;
  constraint.column_partitions = 2;
  // The grid still covers 8 x 2 x 4 = 64 tiles, and two column partitions halve the output block
  // from 4,096 to 2,048.
  constraint.output_column_block = 2048;
  const auto both = mid::candidates::parallel_reduction_candidates_for_orientation(
      limited.request(GemmOrientation::Normal, &constraint), model);
  EXPECT_EQ(both.size(), 2u);
  EXPECT_EQ(model.calls.load(), 0u);
}

TEST(ParallelGrids, PackedOutputsOnly) {
  Gemm g(64, 64, 4096, 64);
  g.config.gemm_output_packing = mid::GemmOutputPacking::Packed;
  const auto packed = mid::candidates::parallel_gemm_variants(g.request());
  ASSERT_TRUE(packed && !packed->plans.empty());
  for (const auto& plan : packed->plans) EXPECT_EQ(plan.requirements.output.format.layout.order, transposed_matrix(64, 16));
  Gemm wide = g;
  wide.op = gemm_of(f32());
  const auto none = mid::candidates::parallel_gemm_variants(wide.request());
  // An F32 GEMM has no packed form, yet the result holds a value: grids were proposed and reached
  // the frontier, and none of them became a plan.
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->plans.empty());
  EXPECT_GT(none->proxy_frontier_grids, 0u);
}

// Returns what run() logs at debug level for the candidates target. The stream is static so that
// the pointer given to the logger stays valid after the return, and it is emptied first because it
// still holds the text of the previous call.
std::string captured(const std::function<void()>& run) {
  static std::ostringstream sink;
  sink.str("");
  zur_common::log::install({*zur_common::log::Filter::parse("zur_codegen::mid::candidates=debug"),
                            zur_common::log::Format::Text},
                           &sink);
  run();
  // Takes the stream away from the logger again, so that later tests do not write into it.
  zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Text}, nullptr);
  return sink.str();
}

TEST(ParallelGrids, LogsWhatItRetained) {
  Gemm g(64, 64, 4096, 64);
  g.config.operator_candidate_limit = 4;
  // Computed outside the capture, to supply the expected counts without adding text to the log
  // under test.
  const auto variants = *mid::candidates::parallel_gemm_variants(g.request());
  ScriptedModel model;
  std::vector<OperatorPlan> retained;
  const std::string log = captured([&] { retained = mid::candidates::parallel_reduction_candidates_for_orientation(g.request(), model); });
  // With four variants or fewer the limit of 4 would prune nothing, and the retained count would
  // prove little.
  ASSERT_GT(variants.plans.size(), 4u);
  const std::string expected = "DEBUG zur_codegen::mid::candidates: retained parallel GEMM candidates orientation=Normal "
                               "generated_grids=" + std::to_string(variants.generated_grids) +
                               " proxy_frontier_grids=" + std::to_string(variants.proxy_frontier_grids) +
                               " generated_variants=" + std::to_string(variants.plans.size()) +
                               " generated_grouped_variants=0 retained_grouped_variants=0 retained_variants=" +
                               std::to_string(retained.size()) + "\n";
  EXPECT_NE(log.find(expected), std::string::npos) << log;
  // The call count equals the number of generated variants, not of retained ones: costing comes
  // before pruning.
  EXPECT_EQ(model.calls.load(), variants.plans.size());

  // One inner block: nothing to split, but the event is still there.
  const Gemm single(64, 16, 4096, 64);
  // This entry point tries both orientations, so one call has to log an event for each of them.
  const std::string empty = captured([&] {
    EXPECT_TRUE(mid::candidates::parallel_reduction_candidates(single.request(), model).empty());
  });
  EXPECT_NE(empty.find("orientation=Normal generated_grids=0 proxy_frontier_grids=0 generated_variants=0"), std::string::npos);
  EXPECT_NE(empty.find("orientation=Swapped generated_grids=0"), std::string::npos);

  // A rank-1 left input is not a candidate at all: no event.
  Gemm flat = g;
  flat.inputs[0].shape = {64};
  EXPECT_EQ(captured([&] { mid::candidates::parallel_reduction_candidates(flat.request(), model); }), "");
}

}  // namespace

}  // namespace candidates_parallel_grids_test
