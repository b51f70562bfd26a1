/*
 * Checks which rewrites run on a planned program, in what order, and how diagnostic checkpoints
 * and the recipe's switches gate them. The first tests feed a handmade program straight to the
 * rewriting step and recognise each rewrite by the mark it leaves; where the exact result matters,
 * they compare full debug dumps with the same rewrites applied by hand. Later tests go through the
 * whole planner, once to see that checkpoints skip the fusions and the work of pricing them, and
 * once to see that attention plans displace a pointwise one. Each rewrite returns an optional
 * program, empty when it changed nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/estimate/mid/analyze.hpp"
#include "zur-codegen/mid/baseline/lower.hpp"
#include "zur-codegen/mid/candidates/demand/output_demands.hpp"
#include "zur-codegen/mid/candidates/search/candidate_search.hpp"
#include "zur-codegen/mid/catalogue.hpp"
#include "zur-codegen/mid/disjoint_copy_sources.hpp"
#include "zur-codegen/mid/elementwise.hpp"
#include "zur-codegen/mid/overlapped_reductions.hpp"
#include "zur-codegen/mid/packing.hpp"
#include "zur-codegen/tests/estimate_test_support.hpp"
#include "zur-codegen/tests/fusion_test_support.hpp"
#include "zur-common/debug.hpp"

namespace baseline_rewrite_order_test {

namespace {

using namespace estimate_test;
using fusion_test::captured;
using fusion_test::steps;
using zur_codegen::mid::MidOperation;
using zur_codegen::mid::MidProgram;
using zur_codegen::mid::MidValueId;
using zur_codegen::mid::PipelineConfig;
using zur_codegen::mid::baseline::Recipe;
using zur_codegen::mid::op::MidOperator;
using zur_codegen::mid::op::ReductionStaging;
using zur_codegen::mid::op::TileKernelSpec;
namespace graph = zur_codegen::graph;
namespace zm = zur_codegen::mid;
namespace prim = zur_codegen::mid::primitive;
using Strings = std::vector<std::string>;

// Sets only the recipe fields that control rewrites and leaves the rest at their defaults. Packing
// is off when packing_rows is empty. Reductions need a value of at least 2 to have an effect: the
// gating table shows that 1 moves no sums.
Recipe switches(std::optional<std::uint16_t> packing_rows, std::uint64_t reductions, bool disjoint) {
  Recipe recipe;
  recipe.packing_rows = packing_rows;
  recipe.parallel_reductions = reductions;
  recipe.disjoint_copy_sources = disjoint;
  return recipe;
}

// With the flag on, the fusions, the packing and the overlapped reductions are skipped whatever
// the recipe asks for; the copy-source placement can still run.
PipelineConfig checkpoints(bool on) {
  PipelineConfig config(64);
  config.diagnostic_checkpoints = on;
  return config;
}

// A resolved 64-tile program that gives every rewrite something to do:
//  - a bias Add whose sum only a Gelu reads (the elementwise fusion), with a
//    packing copy of an unrelated row-major tensor standing between them (the
//    distributed packing);
//  - two partial sums in transposed-left order on 16 tiles at the same tile
//    offset, each read once by a viewing copy (the overlapped reductions and
//    the disjoint copy sources), then two F32 sums at one tile offset read by
//    plain copies (the overlapped reductions alone).
struct Fodder {
  ProgramBuilder b{64};
  // Ids of the reduction results, kept so that traces can look up their tile offsets after
  // rewriting. This works only while the rewrites leave the indices of existing values alone.
  MidValueId viewed_sums[2], plain_sums[2];

  explicit Fodder(bool copies_share_a_source) {
    std::vector<MidOperation> operations;
    const TensorType rows = tensor({64, 64}, f16(), rows_over(4));
    // The order of these calls fixes the ids: u is 0, bias 1, sum 2 and activated 3. The ordering
    // test searches for the text "BiasGelu [0, 1] -> [3]", so a value created ahead of these would
    // break it.
    const MidValueId u = b.value(rows);
    const MidValueId bias = b.value(tensor({1, 64}, f16(), make_layout(row_major_order(), 4, {}, 4)));
    const MidValueId sum = b.value(rows);
    const MidValueId activated = b.value(rows);
    operations.push_back(compute(TileKernelSpec{TileKernelSpec::Add{}}, {u, bias}, sum));

    const MidValueId unpacked = b.value(tensor({1000, 64}, f16(), rows_over(8)));
    const MidValueId packed = b.value(
        tensor({1000, 64}, f16(),
               make_layout(block_matrix(128, 16), 8, {cut(from_end(2), 8, 128, std::nullopt, Padding::Zero)})),
        3);
    // Has to sit between the Add and the Gelu. As a copy it does not hinder the fusion, but once
    // packing turns it into a compute kernel it does, and that makes the order of the two rewrites
    // observable.
    operations.push_back(copy_of(unpacked, packed));
    operations.push_back(compute(TileKernelSpec{TileKernelSpec::Gelu{}}, {sum}, activated));

    // The reads are held back and appended after all four reductions. The sums thus stand next to
    // each other, and so do the copies, which gives the placements a run to work on.
    std::vector<MidOperation> reads;
    const auto reduce = [&](TensorType type, std::optional<std::uint32_t> viewed_by) {
      const MidValueId partials = b.value(tensor({2, 64, 64}, f32(), rows_over(2)));
      // Every sum is created at tile offset 5, so all four occupy the same tiles until a rewrite
      // moves them.
      const MidValueId summed = b.value(type, 5);
      operations.push_back(sum_of(partials, summed, 0, ReductionStaging{ReductionStaging::Complete{}}));
      if (viewed_by) {
        const MidValueId viewed = b.value(tensor({32, 128}, f16(), rows_over(4)));
        // The view takes a factor of two from the rows and gives it to the columns: 64x64 is read
        // as 32x128.
        MidOperation read =
            copy_of(summed, viewed, prim::CoordinateMapping{{}, graph::view::AxisFactorView{0, 1, 2, false}});
        // Labels the copy with the graph operation it comes from. With checkpoints on, a run of
        // copies ends where this label changes, so the labels 7 and 8 split the two viewing copies
        // while 7 and 7 keep them together.
        read.source = graph::OperationId{*viewed_by};
        reads.push_back(std::move(read));
      } else {
        reads.push_back(copy_of(summed, b.value(type)));
      }
      return summed;
    };
    const TensorType transposed = tensor({64, 64}, f16(), rows_over(16, amp(AmpOrder::TransposedLeft)));
    viewed_sums[0] = reduce(transposed, 7);
    viewed_sums[1] = reduce(transposed, copies_share_a_source ? 7 : 8);
    plain_sums[0] = reduce(tensor({64, 64}, f32(), rows_over(16)), std::nullopt);
    plain_sums[1] = reduce(tensor({64, 64}, f32(), rows_over(16)), std::nullopt);
    for (MidOperation& read : reads) operations.push_back(std::move(read));

    b.program.operations = std::move(operations);
    b.program.outputs = {packed, activated};
  }

  const MidProgram& program() const { return b.program; }
};

// What each rewrite leaves behind in the fodder program.
struct Traces {
  bool fused = false;             // the Add went into a BiasGelu
  bool packed = false;            // an on-tile rearrangement of the packing copy
  bool plain_sums_batched = false;  // only the overlapped reductions move these
  bool viewed_sums_placed = false;  // either of the two placements moves these

  friend bool operator==(const Traces&, const Traces&) = default;
};

// Comparing these strings instead of the structs makes a failing check print each flag by name.
std::string describe(const Traces& t) {
  return std::string("fused=") + (t.fused ? "1" : "0") + " packed=" + (t.packed ? "1" : "0") +
         " plain_sums_batched=" + (t.plain_sums_batched ? "1" : "0") +
         " viewed_sums_placed=" + (t.viewed_sums_placed ? "1" : "0");
}

// Reads the marks back from a program derived from the given fodder. The fodder itself contains
// neither a BiasGelu nor a Rearrange kernel, so finding one proves that the rewrite ran.
Traces traces(const MidProgram& program, const Fodder& fodder) {
  Traces t;
  for (const MidOperation& operation : program.operations) {
    const auto* step = std::get_if<prim::Primitive>(&operation.kind.value);
    if (step == nullptr) continue;
    if (const auto* compute = std::get_if<prim::Primitive::Compute>(&step->value)) {
      t.fused = t.fused || std::holds_alternative<TileKernelSpec::BiasGelu>(compute->kernel.value);
      t.packed = t.packed || std::holds_alternative<TileKernelSpec::Rearrange>(compute->kernel.value);
    }
  }
  // Each sum covers 16 tiles, so two sums lie side by side when their offsets differ by exactly
  // 16. Before rewriting both are at 5, and 5 == 5 + 16 is false; with the first at 5, the second
  // would have to be at 21.
  const auto consecutive = [&](const MidValueId (&sums)[2]) {
    return program.values[sums[1].index].tile_offset == program.values[sums[0].index].tile_offset + 16;
  };
  t.plain_sums_batched = consecutive(fodder.plain_sums);
  t.viewed_sums_placed = consecutive(fodder.viewed_sums);
  return t;
}

TEST(RewriteOrder, FusionsRunBeforeThePackingThatWouldBlockThem) {
  const Fodder fodder(true);
  // Packed first, the copy between the Add and the Gelu becomes an on-tile
  // rearrangement, and a kernel between them rules the fusion out.
  const auto packed_first = zm::packing::with_distributed_packing(fodder.program(), 32);
  ASSERT_TRUE(packed_first.has_value());
  EXPECT_FALSE(zm::elementwise::with_elementwise_fusions(*packed_first).has_value());

  // The same program and the same 32 packing rows, now through the real chain. Both marks must
  // appear, which is possible only if the fusion ran before the packing.
  const MidProgram rewritten = zm::baseline::rewritten(fodder.program(), checkpoints(false), switches(32, 0, false));
  EXPECT_EQ(describe(traces(rewritten, fodder)), describe({.fused = true, .packed = true}));
  const Strings text = steps(rewritten.operations);
  EXPECT_NE(std::ranges::find(text, "BiasGelu [0, 1] -> [3]"), text.end()) << ::testing::PrintToString(text);
}

TEST(RewriteOrder, TheRewritesFormOneFixedChain) {
  // No checkpoints are set here, so it must make no difference whether the viewing copies come
  // from one graph operation or two; both variants have to match the chain built by hand.
  for (const bool share : {true, false}) {
    const Fodder fodder(share);
    MidProgram expected = fodder.program();
    // Applies one step of the expected chain and insists that it changed something. A step that
    // found nothing to do would leave its place in the order untested.
    const auto keep = [&expected](std::optional<MidProgram> next) {
      ASSERT_TRUE(next.has_value());
      expected = std::move(*next);
    };
    keep(zm::elementwise::with_elementwise_fusions(expected));
    keep(zm::packing::with_distributed_packing(expected, 32));
    keep(zm::with_overlapped_reductions(expected, 2));
    // The overlapped reductions already put the sums side by side.
    EXPECT_FALSE(zm::with_disjoint_copy_sources(expected, false).has_value());

    // All switches are on, including the copy-source placement that had nothing left to do above.
    // Comparing the dumps covers the whole program, so a different order or an additional rewrite
    // would show.
    const MidProgram rewritten = zm::baseline::rewritten(fodder.program(), checkpoints(false), switches(32, 2, true));
    EXPECT_EQ(zur_common::debug_string(rewritten), zur_common::debug_string(expected)) << share;
    EXPECT_EQ(describe(traces(rewritten, fodder)),
              describe({.fused = true, .packed = true, .plain_sums_batched = true, .viewed_sums_placed = true}));
  }
}

// One row of the gating table: the checkpoint flag and the recipe go to the rewriting step,
// copies_share_a_source goes to Fodder, and name identifies the row when a check fails.
struct GatingCase {
  const char* name;
  bool checkpoints;
  bool copies_share_a_source;
  Recipe recipe;
  Traces expected;
};

TEST(RewriteGating, CheckpointsLeaveOnlyTheCopySourcePlacement) {
  // The fusion has no switch in the recipe, so it shows in each row without checkpoints, even when
  // nothing is asked. Rows that enable two reductions also set viewed_sums_placed, because that
  // rewrite moves the viewed sums along with the plain ones; the copy-source placement moves the
  // viewed sums only.
  const GatingCase cases[] = {
      {"nothing asked", false, true, switches(std::nullopt, 0, false), {.fused = true}},
      {"everything asked", false, true, switches(32, 2, true),
       {.fused = true, .packed = true, .plain_sums_batched = true, .viewed_sums_placed = true}},
      {"one reduction at a time", false, true, switches(32, 1, false), {.fused = true, .packed = true}},
      {"two reductions", false, true, switches(std::nullopt, 2, false),
       {.fused = true, .plain_sums_batched = true, .viewed_sums_placed = true}},
      {"copy sources only", false, true, switches(std::nullopt, 0, true), {.fused = true, .viewed_sums_placed = true}},
      // Without checkpoints the run of copies spans graph operations.
      {"copy sources across operations", false, false, switches(std::nullopt, 0, true),
       {.fused = true, .viewed_sums_placed = true}},
      {"checkpoints, nothing asked", true, true, switches(std::nullopt, 0, false), {}},
      {"checkpoints, everything asked", true, true, switches(32, 2, true), {.viewed_sums_placed = true}},
      {"checkpoints, packing and reductions", true, true, switches(32, 2, false), {}},
      // With checkpoints a run of copies ends where the graph operation changes.
      {"checkpoints, copy sources across operations", true, false, switches(32, 2, true), {}},
  };
  for (const GatingCase& c : cases) {
    const Fodder fodder(c.copies_share_a_source);
    const MidProgram rewritten = zm::baseline::rewritten(fodder.program(), checkpoints(c.checkpoints), c.recipe);
    EXPECT_EQ(describe(traces(rewritten, fodder)), describe(c.expected)) << c.name;
    // The traces cover just four effects. Where none is expected, the complete dump is compared as
    // well, so that any other change to the program is caught.
    if (c.expected == Traces{}) {
      EXPECT_EQ(zur_common::debug_string(rewritten), zur_common::debug_string(fodder.program())) << c.name;
    }
  }
}

// Through the whole planner: an Add feeding a LayerNorm over rows of 1,024,
// sixteen rows per tile, whose pointwise operations are offered fresh plans in
// one row layout; the residual fusion pays there.
struct AddNormGraph {
  graph::ComputeGraph graph;
  PipelineConfig config{64};

  AddNormGraph() {
    config.shape_aware_active_tile_counts = false;
    // Cutting 64 rows over 4 tiles gives the sixteen rows per tile. Scale and bias have no row
    // axis to cut and use a layout without cuts on the same 4 tiles.
    const TensorFormat rows{f16(), rows_over(4)};
    const TensorFormat replicated{f16(), make_layout(row_major_order(), 4, {}, 4)};
    const auto input = [&](const char* name, TensorShape shape, const TensorFormat& format, bool parameter) {
      const auto value =
          parameter ? *graph.parameter(name, std::move(shape)) : *graph.host_input(name, std::move(shape));
      config = std::move(config).with_input(value, format);
      return value;
    };
    const auto x = input("x", {64, 1024}, rows, false);
    const auto y = input("y", {64, 1024}, rows, false);
    const auto scale = input("scale", {1024}, replicated, true);
    const auto bias = input("bias", {1024}, replicated, true);
    (void)graph.set_outputs({*graph.layer_norm(*graph.add(x, y), scale, bias)});
    // Replaces the concrete catalogue plans for one kind of operator with a single fresh pointwise
    // plan. Operators are matched by variant index, so their parameters are ignored, and
    // candidates of other forms stay in the list. Both offered plans produce the rows format, so
    // the Add's result reaches the LayerNorm in the layout it expects.
    const auto offer = [&](const MidOperator& op, std::vector<TensorFormat> inputs) {
      std::erase_if(config.operator_candidates, [&](const zm::catalogue::OperatorCandidate& candidate) {
        const auto* concrete = std::get_if<zm::catalogue::ConcreteOperatorCandidate>(&candidate.value);
        return concrete != nullptr && concrete->plan.op.value.index() == op.value.index();
      });
      config.operator_candidates.insert(
          config.operator_candidates.begin(),
          zm::catalogue::OperatorCandidate{zm::catalogue::pointwise_operator_candidate(op, inputs, rows)});
    };
    offer(MidOperator{MidOperator::Add{}}, {rows, rows});
    offer(MidOperator{MidOperator::LayerNorm{}}, {rows, replicated, replicated});
  }
};

// Lists compute kernels in program order and passes over other steps such as copies, so the
// expected lists stay short and do not depend on data movement.
Strings kernels(const MidProgram& program) {
  Strings names;
  for (const MidOperation& operation : program.operations) {
    const auto* step = std::get_if<prim::Primitive>(&operation.kind.value);
    if (step == nullptr) continue;
    if (const auto* compute = std::get_if<prim::Primitive::Compute>(&step->value)) {
      names.push_back(zur_common::debug_string(compute->kernel));
    }
  }
  return names;
}

TEST(RewriteGatingThroughLower, CheckpointsSkipTheFusionsAndTheirPricing) {
  AddNormGraph g;
  const zur_codegen::estimate::cycles::Zur21CostModel model;
  const Recipe everything = switches(32, 2, true);
  // Each call sets the checkpoint flag on the shared g.config before lowering, so the runs differ
  // only in that flag and the recipe. The log is captured per run, which lets the checks below
  // tell which rewrites reported anything.
  const auto lower = [&](bool on, const Recipe& recipe, std::string& log) {
    g.config.diagnostic_checkpoints = on;
    std::optional<MidProgram> program;
    log = captured("zur_codegen::mid", [&] {
      auto lowered = zm::baseline::lower(g.graph, g.config, model, recipe);
      ASSERT_TRUE(lowered.has_value()) << lowered.error().message();
      program = std::move(lowered->program);
    });
    return program.value_or(MidProgram{});
  };
  std::string fused_log, plain_log, empty_log;
  const MidProgram fused = lower(false, everything, fused_log);
  const MidProgram plain = lower(true, everything, plain_log);
  const MidProgram plain_empty = lower(true, {}, empty_log);

  EXPECT_EQ(kernels(fused), (Strings{"AddLayerNormMoments", "LayerNormApply { parts: 1 }"}));
  EXPECT_EQ(kernels(plain), (Strings{"Add", "LayerNorm"}));
  // Both programs compute the same graph, so the lower estimate shows that the residual fusion was
  // worth taking.
  EXPECT_LT(fused.estimated_cycles, plain.estimated_cycles);
  // The fusion priced its candidate only when it ran.
  EXPECT_NE(fused_log.find("DEBUG zur_codegen::mid::residual: priced residual/statistics fusion"), std::string::npos)
      << fused_log;
  EXPECT_EQ(plain_log.find("zur_codegen::mid::residual"), std::string::npos) << plain_log;
  EXPECT_EQ(plain_log.find("zur_codegen::mid::elementwise"), std::string::npos) << plain_log;
  // Nothing here for the copy-source placement: with checkpoints the recipe's
  // rewrite switches change nothing.
  EXPECT_EQ(zur_common::debug_string(plain), zur_common::debug_string(plain_empty));

  // Without checkpoints the planned program went through the rewrite chain
  // and a fresh analysis, nothing else.
  MidProgram chained = plain;
  // Same order as the fixed chain, but here a rewrite may find nothing to do. An empty result then
  // keeps the current program and the chain goes on.
  if (auto next = zm::elementwise::with_elementwise_fusions(chained)) chained = std::move(*next);
  if (auto next = zm::packing::with_distributed_packing(chained, 32)) chained = std::move(*next);
  if (auto next = zm::with_overlapped_reductions(chained, 2)) chained = std::move(*next);
  if (auto next = zm::with_disjoint_copy_sources(chained, false)) chained = std::move(*next);
  // The figures copied from plain describe the program before the fusion. They have to be computed
  // again for the rewritten one, or the dumps would differ in cycles and peak memory although the
  // operations agree.
  const auto estimate = zur_codegen::estimate::mid::analyze(chained, {});
  ASSERT_TRUE(estimate.has_value());
  chained.estimated_cycles = estimate->estimated_cycles;
  chained.estimated_exchange_cycles = estimate->estimated_exchange_cycles;
  chained.peak_memory = estimate->peak_memory;
  EXPECT_EQ(zur_common::debug_string(fused), zur_common::debug_string(chained));
}

// Four heads of width 72 on 64 tiles with the default catalogue, whose
// flash-attention template is a plain pointwise dispatch.
TEST(AttentionFilter, PointwiseCatalogueAttentionGivesWayToAttentionDispatches) {
  graph::ComputeGraph g;
  PipelineConfig config(64);
  config.shape_aware_active_tile_counts = false;
  const auto query = *g.host_input("query", graph::TensorShape{4, 17, 72});
  const auto key = *g.host_input("key", graph::TensorShape{4, 19, 72});
  const auto value = *g.host_input("value", graph::TensorShape{4, 19, 72});
  (void)g.set_outputs({*g.flash_attention(query, key, value)});
  const TensorFormat queries{f16(), Layout::attention_output(4, 16)};
  const TensorFormat keys{f16(), Layout::attention_output(4, 1)};
  config = std::move(config).with_input(query, queries).with_input(key, keys).with_input(value, keys);

  // The candidates as the search makes them, before the filter.
  const graph::Operation& attention = g.operations.at(0);
  // Built by hand to describe what the planner sees for this graph: the three inputs and the
  // attention result are each used once. The input types passed to generate below repeat the
  // formats given to config for the same reason, as other formats could yield other candidates and
  // spoil the comparison with the lowered alternatives.
  const zm::candidates::search::ValueUses uses{{query, 1}, {key, 1}, {value, 1}, {attention.results[0], 1}};
  const zm::candidates::demand::OutputDemands demands(g.operations, g.shapes, config);
  const zm::candidates::search::CandidateSearch search(attention, {}, true, uses, config, demands);
  const zur_codegen::estimate::cycles::Zur21CostModel model;
  const std::vector<TensorType> inputs{{{4, 17, 72}, queries}, {{4, 19, 72}, keys}, {{4, 19, 72}, keys}};
  const auto generated = search.generate(inputs, {false, false, false}, {false, false, false}, {4, 17, 72}, model);
  ASSERT_TRUE(generated.has_value());
  const auto is_attention = [](const zm::op::OperatorPlan& plan) {
    return std::holds_alternative<zm::op::OperatorDispatch::Attention>(plan.dispatch.value);
  };
  std::vector<zm::op::OperatorPlan> attention_plans;
  // copy_if keeps the order in which the search produced the plans. The final comparison of
  // alternatives therefore checks the order as well as the selection.
  std::ranges::copy_if(*generated, std::back_inserter(attention_plans), is_attention);
  ASSERT_FALSE(attention_plans.empty());
  // Without at least one plan of another kind the filter would have nothing to remove, and the
  // test would pass even if it did not exist.
  ASSERT_LT(attention_plans.size(), generated->size()) << "the catalogue offers a non-attention plan as well";

  const auto lowered = zm::baseline::lower(g, config, model, Recipe{});
  ASSERT_TRUE(lowered.has_value()) << lowered.error().message();
  // The planner must have recorded just the attention dispatches as alternatives, and the plan it
  // chose for the operation must be one of that kind too.
  EXPECT_EQ(lowered->alternatives.at(attention.id), attention_plans);
  EXPECT_TRUE(is_attention(lowered->recipe.plans.at(attention.id)));
}

}  // namespace

}  // namespace baseline_rewrite_order_test
