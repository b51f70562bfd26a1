/*
 * Builds the graph and pipeline configuration of each workload from command-line options and
 * compares them with expected shapes, operations, layouts, precisions and error messages. The
 * helpers run the option parsing, value derivation and graph building steps in sequence, then turn
 * the resulting graph into short strings that a table of cases can state literally. The
 * configuration is checked by starting from a plain one for the same tile count, applying the
 * adjustments a case lists and comparing debug texts, so an unlisted change shows up as well.
 * Further tests cover repeated blocks, candidate filtering, weight names and the shape limits that
 * make a build fail.
 */
#include "quorvel/workload_graph.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorvel/benchmark_shapes.hpp"
#include "quorvel/startup_values.hpp"
#include "quorvel/tests/test_support.hpp"
#include "zur-codegen/mid/layout/layout.hpp"
#include "zur-codegen/tests/baseline_smoke_graphs.hpp"
#include "zur-common/debug.hpp"

namespace workload_graph_test {

namespace {

using namespace quorvel_test;
namespace graph = zur_codegen::graph;
namespace mid = zur_codegen::mid;
namespace layout = zur_codegen::mid::layout;
using layout::Layout;
using zur_common::debug_string;

const layout::Precision kF16{layout::Precision::F16{}};
const layout::Precision kF32{layout::Precision::F32{}};

// A workload's graph and configuration, built as the program builds them.
struct Built {
  // Holds the builder's error when a workload is refused, so tests assert on it before
  // dereferencing.
  std::expected<graph::ComputeGraph, zur_common::Error> graph;
  // The configuration after the builder has adjusted it. Its input entries are keyed by value ids
  // of the graph above, so the two are only meaningful together.
  mid::PipelineConfig config;
};

// Parses a full argument list, derives the startup values from it and hands both to the graph
// builder. The caller's options come after the fixed ones, and the tile count passed here has to
// agree with the one used to make the configuration.
Built build(std::uint16_t tiles, std::vector<std::string> options, mid::PipelineConfig config) {
  std::vector<std::string> args = {"cfg", "--sdk", "/sdk", "--tiles", std::to_string(tiles)};
  args.insert(args.end(), options.begin(), options.end());
  const auto arguments = parsed(args);
  auto values = quorvel::derive_startup_values(arguments);
  EXPECT_TRUE(values);
  // The configuration is moved into the result first because the builder changes it in place; the
  // empty graph is only a placeholder until the next statement assigns the real outcome.
  Built built{.graph = {}, .config = std::move(config)};
  built.graph = quorvel::build_workload_graph(arguments, *values, built.config);
  return built;
}

// Starts from the default configuration for the tile count, which is also the starting point of
// the expected one in expect_adjustments.
Built build(std::uint16_t tiles, std::vector<std::string> options) {
  return build(tiles, std::move(options), mid::PipelineConfig(tiles));
}

// Joins the dimensions with "x", so {1, 64, 4096} gives "1x64x4096". The separator depends on the
// text still being empty, which leaves no leading "x", and a shape without dimensions gives an
// empty string.
std::string dims(const graph::TensorShape& shape) {
  std::string text;
  for (auto d : shape.dims) text += fmt::format("{}{}", text.empty() ? "" : "x", d);
  return text;
}

// "name Host 1x64x64" per input, in order.
std::vector<std::string> inputs_of(const graph::ComputeGraph& g) {
  std::vector<std::string> inputs;
  for (const auto& input : g.inputs) {
    inputs.push_back(fmt::format("{} {} {}", input.name, input.kind == graph::GraphInputKind::Host ? "Host" : "Parameter",
                                 dims(input.shape)));
  }
  return inputs;
}

// Operation kinds in order; a repeat shows its count and body: "Repeat(3: Gemm, Gelu, Gemm)".
std::string operations_of(const std::vector<graph::Operation>& operations) {
  // Indexed by the position of the alternative held in the operation's variant, so this list must
  // keep the variant's order. Inserting or reordering an alternative there without changing this
  // list would print wrong names or read past the end.
  static const char* const kNames[] = {"Gemm", "Gelu", "LayerNorm", "Add", "View", "Slice", "FlashAttention", "Repeat"};
  std::string text;
  for (const auto& op : operations) {
    if (!text.empty()) text += ", ";
    text += kNames[op.kind.value.index()];
    // A repeat carries its own operation list, so the function calls itself on the body and nested
    // repeats would print nested parentheses.
    if (const auto* repeat = std::get_if<graph::Repeat>(&op.kind.value)) {
      text += fmt::format("({}: {})", repeat->count, operations_of(repeat->body.operations));
    }
  }
  return text;
}

// Gives the shape of the single output. Any other number of outputs is reported as a count, which
// is how the diagnostic workload comes to expect "0 outputs".
std::string output_of(const graph::ComputeGraph& g) {
  if (g.outputs.size() != 1) return fmt::format("{} outputs", g.outputs.size());
  return dims(g.shapes.at(g.outputs.front()));
}

// Looks up the value id by input name, because configuration entries are keyed by id while the
// cases are written with names. An unknown name records a failure and yields a default id, so the
// test goes on but is already marked failed.
graph::ValueId input_named(const graph::ComputeGraph& g, const std::string& name) {
  for (const auto& input : g.inputs) {
    if (input.name == name) return input.value;
  }
  ADD_FAILURE() << "no input " << name;
  return {};
}

// Tells whether a candidate is a GEMM, either as a parallel placeholder or as a concrete plan. The
// multiply precision is written only when the result is true; otherwise the caller's variable
// keeps its old value and must not be relied on.
bool is_gemm(const mid::catalogue::OperatorCandidate& candidate, layout::Precision& multiply) {
  if (const auto* p = std::get_if<mid::catalogue::OperatorCandidate::ParallelGemm>(&candidate.value)) {
    multiply = p->multiply;
    return true;
  }
  const auto& plan = std::get<mid::catalogue::ConcreteOperatorCandidate>(candidate.value).plan;
  if (const auto* gemm = std::get_if<mid::op::MidOperator::Gemm>(&plan.op.value)) {
    multiply = gemm->multiply;
    return true;
  }
  return false;
}

// What the workload is expected to do to the default operator candidates: leave them alone, remove
// them all, or drop just the GEMMs whose multiply precision is not F16.
enum class Catalogue { Kept, Emptied, F16GemmsOnly };

// One workload with its expected graph, written in the formats of inputs_of, operations_of and
// output_of, and its expected configuration. The defaulted fields let a case name only what
// differs from a workload without adjustments.
struct Case {
  std::string workload;
  std::vector<std::string> inputs;
  std::string operations;
  std::string output;
  // Inputs given a fixed F16 layout, and inputs made automatic, by name.
  std::vector<std::pair<std::string, Layout>> fixed = {};
  std::vector<std::pair<std::string, layout::Precision>> automatic = {};
  // Profiling and streaming are absolute expectations: they overwrite the default configuration's
  // values even when a case leaves them out.
  bool profiling = false;
  Catalogue catalogue = Catalogue::Kept;
  mid::ConversionStreamingPolicy streaming = mid::ConversionStreamingPolicy::WhenRequired;
};

// The expected results for t tiles, one entry per workload. The smoke workloads scale with t,
// while the benchmark shapes stay the same at each tile count.
std::vector<Case> cases_at(std::uint16_t t) {
  const std::string T = std::to_string(t);
  // The right-hand matrix gets 64 columns per tile: 4096 at 64 tiles and 94208 at 1472.
  const std::string columns = std::to_string(64 * t);
  // Two values need working out. The attention-smoke query layout uses min(t / 4, 17), which is 16
  // at 64 tiles but is capped at the query's 17 rows at 1472, where t / 4 is 368. The attention
  // benchmark splits the width of 1152 into 16 heads of 72, so its output is 16x729x72.
  return {
      {.workload = "diagnostic", .inputs = {}, .operations = "", .output = "0 outputs"},
      {.workload = "gemm-smoke",
       .inputs = {"left Host 1x" + T + "x64", "right Parameter 1x64x" + columns},
       .operations = "Gemm",
       .output = "1x" + T + "x" + columns,
       .fixed = {{"left", Layout::amp_left(64, t)}, {"right", Layout::block_major_matrix(64, t)}}},
      {.workload = "batched-gemm-smoke",
       .inputs = {"left Host 3x" + T + "x64", "right Parameter 1x64x" + columns},
       .operations = "Gemm",
       .output = "3x" + T + "x" + columns,
       .fixed = {{"left", Layout::amp_left(64, t)}, {"right", Layout::block_major_matrix(64, t)}}},
      {.workload = "mlp-smoke",
       .inputs = {"left Host " + T + "x64", "right.0 Parameter 64x64", "right.1 Parameter 64x64"},
       .operations = "Gemm, Gelu, Gemm, Gelu",
       .output = T + "x64",
       .fixed = {{"left", Layout::amp_left(64, t)},
                 {"right.0", Layout::block_major_matrix(64, t)},
                 {"right.1", Layout::block_major_matrix(64, t)}}},
      {.workload = "attention-smoke",
       .inputs = {"query Host 4x17x72", "key Host 4x19x72", "value Host 4x19x72"},
       .operations = "FlashAttention",
       .output = "4x17x72",
       .fixed = {{"query", Layout::attention_output(4, std::min(t / 4, 17))},
                 {"key", Layout::attention_output(4, 1)},
                 {"value", Layout::attention_output(4, 1)}},
       .profiling = true,
       .catalogue = Catalogue::Emptied,
       .streaming = mid::ConversionStreamingPolicy::Never},
      {.workload = "gemm-benchmark",
       .inputs = {"left Host 131072x64", "right Parameter 64x64"},
       .operations = "Gemm",
       .output = "131072x64",
       .automatic = {{"left", kF16}, {"right", kF16}},
       .profiling = true},
      {.workload = "siglip-mlp-benchmark",
       .inputs = {"left Host 4x729x1152", "right.0 Parameter 1x1152x4304", "right.1 Parameter 1x4304x1152"},
       .operations = "Gemm, Gelu, Gemm",
       .output = "4x729x1152",
       .automatic = {{"left", kF16}, {"right.0", kF16}, {"right.1", kF16}},
       .profiling = true},
      {.workload = "siglip-attention-benchmark",
       .inputs = {"input Host 1x729x1152", "query.weight Parameter 1152x1152", "key.weight Parameter 1152x1152",
                  "value.weight Parameter 1152x1152"},
       .operations = "Gemm, Gemm, Gemm, View, View, View, FlashAttention",
       .output = "16x729x72",
       .automatic = {{"input", kF16}, {"query.weight", kF16}, {"key.weight", kF16}, {"value.weight", kF16}},
       .profiling = true,
       .catalogue = Catalogue::F16GemmsOnly},
  };
}

// The configuration the workload must leave: `PipelineConfig(T)` with only
// the listed adjustments (the filtered catalogue is checked on its own).
void expect_adjustments(const Case& c, std::uint16_t tiles, const Built& built) {
  const auto& g = *built.graph;
  mid::PipelineConfig expected(tiles);
  // Each call consumes the configuration and returns the extended one, hence the move and
  // reassignment.
  for (const auto& [name, fixed] : c.fixed) {
    expected = std::move(expected).with_input(input_named(g, name), layout::TensorFormat{kF16, fixed});
  }
  for (const auto& [name, precision] : c.automatic) {
    expected = std::move(expected).with_automatic_input(input_named(g, name), precision);
  }
  expected.profiling = c.profiling;
  expected.conversion_streaming = c.streaming;
  // Clearing must come before the text comparison at the end, since the default configuration
  // starts with its candidates filled in.
  if (c.catalogue == Catalogue::Emptied) expected.operator_candidates.clear();
  if (c.catalogue == Catalogue::F16GemmsOnly) {
    // Every candidate but the GEMMs of another multiply precision, in order.
    const auto& all = expected.operator_candidates;
    // Walks the default catalogue and the workload's side by side: "next" advances only on
    // candidates that should have survived, so a missing, extra or reordered entry is detected.
    const auto& kept = built.config.operator_candidates;
    std::size_t next = 0;
    std::size_t removed = 0;
    std::size_t kept_gemms = 0;
    for (const auto& candidate : all) {
      layout::Precision multiply;
      const bool gemm = is_gemm(candidate, multiply);
      // The precision is looked at only for a GEMM, because is_gemm leaves it unset otherwise.
      // Candidates that are not GEMMs stay whatever precision they use.
      const bool keep = !gemm || multiply == kF16;
      if (keep) {
        // Stops before indexing past the end when the workload kept too few candidates. The
        // assertion returns from this helper alone, so the caller's loop continues with the next
        // case.
        ASSERT_LT(next, kept.size());
        EXPECT_EQ(kept[next++], candidate);
        kept_gemms += gemm;
      } else {
        ++removed;
      }
    }
    // Catches surplus candidates left over after the last expected one.
    EXPECT_EQ(next, kept.size());
    // Together with the next check, this keeps the test from passing on a catalogue that had
    // nothing to remove or no F16 GEMM to keep.
    EXPECT_GT(removed, 0u);
    EXPECT_GT(kept_gemms, 0u);
    // The catalogue has been checked entry by entry, so it is copied over to let the comparison
    // below judge the remaining fields. This has to follow the loop, because "all" refers to the
    // vector being replaced.
    expected.operator_candidates = kept;
  }
  EXPECT_EQ(debug_string(built.config), debug_string(expected)) << c.workload;
}

TEST(WorkloadGraph, EveryWorkloadAtBothTileCounts) {
  // The two counts fall on either side of the query layout's cap in attention-smoke: 16 at 64
  // tiles and 17 at 1472.
  for (std::uint16_t tiles : {std::uint16_t{64}, std::uint16_t{1472}}) {
    for (const auto& c : cases_at(tiles)) {
      SCOPED_TRACE(fmt::format("{} at {} tiles", c.workload, tiles));
      auto built = build(tiles, {"--workload", c.workload});
      // Must be fatal, since the lines after it dereference the graph.
      ASSERT_TRUE(built.graph) << built.graph.error().message;
      EXPECT_EQ(inputs_of(*built.graph), c.inputs);
      EXPECT_EQ(operations_of(built.graph->operations), c.operations);
      EXPECT_EQ(output_of(*built.graph), c.output);
      expect_adjustments(c, tiles, built);
    }
  }
}

// The graph's debug text is its identity (a saved search state records it):
// the ids follow the order in which the graph is written.
TEST(WorkloadGraph, GraphTextsAtSixtyFourTiles) {
  // The texts are taken at 64 tiles only; the other count would need files of its own, as the
  // shapes and layouts depend on it.
  for (const auto& c : cases_at(64)) {
    auto built = build(64, {"--workload", c.workload});
    ASSERT_TRUE(built.graph) << c.workload;
    expect_golden("graph_" + c.workload + ".txt", debug_string(*built.graph) + "\n");
  }
}

// Compares against graphs and configurations that the planner's own smoke tests construct
// separately. Debug texts include value ids, so both sides must also create their inputs and
// operations in the same order.
TEST(WorkloadGraph, SmokeGraphsMatchThePlannersOwn) {
  for (std::uint16_t tiles : {std::uint16_t{64}, std::uint16_t{1472}}) {
    const std::pair<const char*, baseline_smoke::Workload> planner[] = {
        {"gemm-smoke", baseline_smoke::gemm_smoke(tiles)},
        {"mlp-smoke", baseline_smoke::mlp_smoke(tiles)},
    };
    for (const auto& [workload, expected] : planner) {
      auto built = build(tiles, {"--workload", workload});
      ASSERT_TRUE(built.graph);
      EXPECT_EQ(debug_string(*built.graph), debug_string(expected.graph)) << workload;
      EXPECT_EQ(debug_string(built.config), debug_string(expected.config)) << workload;
    }
  }
}

// Four tiles is the smallest count accepted: 4 / 4 gives a query layout of 1, whereas three tiles
// would give 0 and are refused with an error.
TEST(WorkloadGraph, AttentionSmokeNeedsFourTilesAndOverridesStreaming) {
  auto four = build(4, {"--workload", "attention-smoke"});
  ASSERT_TRUE(four.graph);
  EXPECT_EQ(four.config.inputs.at(input_named(*four.graph, "query")).layout, Layout::attention_output(4, 1));

  auto three = build(3, {"--workload", "attention-smoke"});
  ASSERT_FALSE(three.graph);
  EXPECT_EQ(three.graph.error().message, "attention workload requires at least 4 tiles");

  // This workload forces streaming to Never even when the option asks for it, but it still honours
  // the request to turn profiling off.
  auto streamed = build(64, {"--workload", "attention-smoke", "--stream-conversions", "--no-profile"});
  ASSERT_TRUE(streamed.graph);
  EXPECT_EQ(streamed.config.conversion_streaming, mid::ConversionStreamingPolicy::Never);
  EXPECT_FALSE(streamed.config.profiling);
}

// These three workloads profile by default, as cases_at expects, so a false value here can only
// come from the option.
TEST(WorkloadGraph, ProfilingFollowsNoProfile) {
  for (const char* workload : {"gemm-benchmark", "siglip-mlp-benchmark", "siglip-attention-benchmark"}) {
    auto built = build(64, {"--workload", workload, "--no-profile"});
    ASSERT_TRUE(built.graph) << workload;
    EXPECT_FALSE(built.config.profiling) << workload;
  }
}

// The arguments are the number of blocks, the block and the weight within it. The block number is
// left out only when there is a single block, so block 0 of two is still written "right.0.1".
TEST(WorkloadGraph, MlpWeightNames) {
  EXPECT_EQ(quorvel::mlp_weight_name(1, 0, 0), "right.0");
  EXPECT_EQ(quorvel::mlp_weight_name(1, 0, 1), "right.1");
  EXPECT_EQ(quorvel::mlp_weight_name(4, 3, 0), "right.3.0");
  EXPECT_EQ(quorvel::mlp_weight_name(2, 0, 1), "right.0.1");
}

// Several blocks become one repeat whose weights come from sequences, one entry per iteration.
// With a model dimension of 64 and no hidden dimension given, the hidden width comes out as 256.
TEST(WorkloadGraph, MlpBlocksAreOneRepeat) {
  auto built = build(64, {"--workload", "siglip-mlp-benchmark", "--mlp-dim", "64", "--mlp-blocks", "3"});
  ASSERT_TRUE(built.graph) << built.graph.error().message;
  const auto& g = *built.graph;
  EXPECT_EQ(inputs_of(g), (std::vector<std::string>{"left Host 4x729x64", "right.0.0 Parameter 1x64x256",
                                                    "right.0.1 Parameter 1x256x64", "right.1.0 Parameter 1x64x256",
                                                    "right.1.1 Parameter 1x256x64", "right.2.0 Parameter 1x64x256",
                                                    "right.2.1 Parameter 1x256x64"}));
  EXPECT_EQ(operations_of(g.operations), "Repeat(3: Gemm, Gelu, Gemm)");
  EXPECT_EQ(output_of(g), "4x729x64");
  // Inputs alternate up and down weights block by block, whereas each sequence gathers one role
  // across the blocks: up weights at input positions 1, 3 and 5, down weights at 2, 4 and 6.
  ASSERT_EQ(g.sequences.size(), 2u);
  EXPECT_EQ(g.sequences[0].name, "MLP up weights");
  EXPECT_EQ(g.sequences[0].values, (std::vector<graph::ValueId>{g.inputs[1].value, g.inputs[3].value, g.inputs[5].value}));
  EXPECT_EQ(g.sequences[1].name, "MLP down weights");
  EXPECT_EQ(g.sequences[1].values, (std::vector<graph::ValueId>{g.inputs[2].value, g.inputs[4].value, g.inputs[6].value}));
  const auto& repeat = std::get<graph::Repeat>(g.operations[0].kind.value);
  // Only the activations enter the repeat as an ordinary input, carried from one iteration to the
  // next. The weights arrive through the iterated sequences instead, so there are no invariant
  // inputs.
  EXPECT_EQ(g.operations[0].inputs, std::vector<graph::ValueId>{g.inputs[0].value});
  EXPECT_EQ(repeat.carried_inputs, 1u);
  EXPECT_EQ(repeat.invariant_inputs, 0u);
  // The order matters as well as the content: up weights first, then down weights.
  EXPECT_EQ(repeat.iterated_inputs, (std::vector<graph::ValueSequenceId>{g.sequences[0].id, g.sequences[1].id}));
  // "left", then the up weights, then the down weights, all F16.
  EXPECT_EQ(built.config.automatic_inputs.size(), 7u);
  for (const auto& input : g.inputs) EXPECT_EQ(built.config.automatic_inputs.at(input.value), kF16) << input.name;

  // A single block is written out directly, without a repeat or any sequences.
  auto single = build(64, {"--workload", "siglip-mlp-benchmark", "--mlp-blocks", "1"});
  ASSERT_TRUE(single.graph);
  EXPECT_EQ(operations_of(single.graph->operations), "Gemm, Gelu, Gemm");
  EXPECT_TRUE(single.graph->sequences.empty());
}

// Covers separate and fused projections, single and repeated blocks, and then the details the
// summary strings don't show: slice bounds, candidate filtering and the view that merges the
// heads.
TEST(WorkloadGraph, AttentionBenchmarkWeightsAndBlocks) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> inputs;
    std::string operations;
    std::vector<std::string> sequences;
    // Precision expected for the activations alone: F16 for a single block, F32 once blocks are
    // repeated. The weights are F16 in both forms.
    layout::Precision input_precision;
  };
  // Widths follow from 72 per head: 2 heads give 144, and the default of 1152 gives a fused
  // projection of 3 * 1152 = 3456 columns. Separate projections need three weight sequences, a
  // fused one needs just one.
  const std::vector<Case> cases = {
      {{"--fuse-qkv"},
       {"input Host 1x729x1152", "qkv.weight Parameter 1152x3456"},
       "Gemm, Slice, Slice, Slice, View, View, View, FlashAttention",
       {},
       kF16},
      {{"--attention-blocks", "2", "--attention-heads", "2", "--attention-batch", "3"},
       {"input Host 3x729x144", "query.0.weight Parameter 144x144", "key.0.weight Parameter 144x144",
        "value.0.weight Parameter 144x144", "query.1.weight Parameter 144x144", "key.1.weight Parameter 144x144",
        "value.1.weight Parameter 144x144"},
       "View, Repeat(2: View, Gemm, Gemm, Gemm, View, View, View, FlashAttention)",
       {"attention weights 0", "attention weights 1", "attention weights 2"},
       kF32},
      {{"--attention-blocks", "2", "--fuse-qkv"},
       {"input Host 1x729x1152", "qkv.0.weight Parameter 1152x3456", "qkv.1.weight Parameter 1152x3456"},
       "View, Repeat(2: View, Gemm, Slice, Slice, Slice, View, View, View, FlashAttention)",
       {"attention weights 0"},
       kF32},
  };
  for (const auto& c : cases) {
    std::vector<std::string> options = {"--workload", "siglip-attention-benchmark"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    auto built = build(64, options);
    ASSERT_TRUE(built.graph) << built.graph.error().message;
    const auto& g = *built.graph;
    SCOPED_TRACE(operations_of(g.operations));
    EXPECT_EQ(inputs_of(g), c.inputs);
    EXPECT_EQ(operations_of(g.operations), c.operations);
    std::vector<std::string> names;
    for (const auto& s : g.sequences) names.push_back(s.name);
    EXPECT_EQ(names, c.sequences);
    EXPECT_EQ(built.config.automatic_inputs.at(g.inputs[0].value), c.input_precision);
    // Starts at 1 because input 0 is the activations, checked above with their own precision.
    for (std::size_t i = 1; i < g.inputs.size(); ++i) EXPECT_EQ(built.config.automatic_inputs.at(g.inputs[i].value), kF16);
  }

  // The fused slices cut the projection into query, key and value in order.
  auto fused = build(64, {"--workload", "siglip-attention-benchmark", "--fuse-qkv"});
  ASSERT_TRUE(fused.graph);
  // Operation 0 is the projection, so the slices are operations 1 to 3. They start at 0, 1152 and
  // 2304 on the last axis and together cover all 3456 columns.
  for (std::uint32_t i = 0; i < 3; ++i) {
    const auto& slice = std::get<graph::AxisSlice>(fused.graph->operations[1 + i].kind.value);
    EXPECT_EQ(slice.axis, 2u);
    EXPECT_EQ(slice.start, 1152 * i);
    EXPECT_EQ(slice.length, 1152u);
  }
  // Parallel-GEMM placeholders are filtered by their multiply precision too.
  mid::PipelineConfig config(64);
  config.operator_candidates.clear();
  // The placeholders differ in multiply precision only; accumulation is F16 throughout, so a
  // filter that looked at the wrong field would keep them all.
  const auto placeholder = [](const layout::Precision& multiply) {
    return mid::catalogue::OperatorCandidate{mid::catalogue::OperatorCandidate::ParallelGemm{
        .tile_count = 64, .multiply = multiply, .options = {}, .accumulate = mid::op::AccumulationPrecision::F16}};
  };
  const layout::Precision f8{layout::Precision::F8F143{.scale_exponent = -2}};
  // The two equal F16 entries must both survive, which shows that filtering doesn't merge
  // duplicates. The F8 entry shows that more than F32 is dropped.
  config.operator_candidates = {placeholder(f8), placeholder(kF16), placeholder(kF32), placeholder(kF16)};
  auto filtered = build(64, {"--workload", "siglip-attention-benchmark"}, config);
  ASSERT_TRUE(filtered.graph);
  EXPECT_EQ(filtered.config.operator_candidates,
            (std::vector<mid::catalogue::OperatorCandidate>{placeholder(kF16), placeholder(kF16)}));

  // The repeat body merges the heads back before projecting.
  auto repeated = build(64, {"--workload", "siglip-attention-benchmark", "--attention-blocks", "2"});
  ASSERT_TRUE(repeated.graph);
  // Operation 0 is the view ahead of the repeat, so the repeat itself is operation 1.
  const auto& body = std::get<graph::Repeat>(repeated.graph->operations[1].kind.value).body;
  // With a factor of 16 and the view reversed, the head axis folds back into the width: 16x729x72
  // becomes 1x729x1152, the shape the projections take.
  const auto& merge = std::get<graph::view::AxisFactorView>(body.operations[0].kind.value);
  EXPECT_EQ(debug_string(merge), debug_string(graph::view::AxisFactorView{
                                     .split_axis = 2, .merge_axis = 0, .factor = 16, .reversed = true}));
}

// Checks which shapes are refused and with exactly which message, first through whole workload
// builds and then by calling the validators directly.
TEST(WorkloadGraph, ShapeRulesAndOverflows) {
  struct Case {
    std::vector<std::string> options;
    std::string error;
  };
  const std::string kGemmShape =
      "benchmark rows must be nonzero, inner must be a multiple of 64, and columns must be a multiple of 16";
  const std::string kMlpShape =
      "MLP batch/tokens and hidden dimension must be nonzero, and model dimension must be a nonzero multiple of 64";
  // An empty message means the build must succeed. Bad MLP dimensions are reported ahead of a zero
  // block count, as the case with 96 and 0 shows. The head counts are chosen around the 32-bit
  // limit of 4294967295: 59652324 * 72 is 4294967328 and overflows at once, while 20000000 * 72 =
  // 1440000000 fits and only the tripled QKV width of 4320000000 does not.
  const std::vector<Case> cases = {
      {{"--workload", "gemm-benchmark", "--benchmark-inner", "96"}, kGemmShape},
      {{"--workload", "gemm-benchmark", "--benchmark-columns", "24"}, kGemmShape},
      {{"--workload", "gemm-benchmark", "--benchmark-rows", "0"}, kGemmShape},
      {{"--workload", "gemm-benchmark", "--benchmark-inner", "0"}, kGemmShape},
      {{"--workload", "gemm-benchmark", "--benchmark-rows", "1", "--benchmark-inner", "128", "--benchmark-columns",
        "16"},
       ""},
      {{"--workload", "siglip-mlp-benchmark", "--mlp-dim", "96"}, kMlpShape},
      {{"--workload", "siglip-mlp-benchmark", "--mlp-batch", "0"}, kMlpShape},
      {{"--workload", "siglip-mlp-benchmark", "--mlp-tokens", "0"}, kMlpShape},
      {{"--workload", "siglip-mlp-benchmark", "--mlp-hidden-dim", "0"}, kMlpShape},
      {{"--workload", "siglip-mlp-benchmark", "--mlp-dim", "0", "--mlp-hidden-dim", "8"}, kMlpShape},
      {{"--workload", "siglip-mlp-benchmark", "--mlp-dim", "96", "--mlp-blocks", "0"}, kMlpShape},
      {{"--workload", "siglip-mlp-benchmark", "--mlp-blocks", "0"}, "--mlp-blocks must be nonzero"},
      {{"--workload", "siglip-attention-benchmark", "--attention-heads", "59652324"}, "attention model width overflow"},
      {{"--workload", "siglip-attention-benchmark", "--attention-heads", "20000000", "--fuse-qkv"},
       "QKV width overflow"},
  };
  for (const auto& c : cases) {
    auto built = build(64, c.options);
    if (c.error.empty()) {
      EXPECT_TRUE(built.graph) << c.options.back();
    } else {
      ASSERT_FALSE(built.graph) << c.options.back();
      EXPECT_EQ(built.graph.error().message, c.error) << c.options.back();
      // The refusal is the root error and wraps no underlying cause.
      EXPECT_FALSE(built.graph.error().source);
    }
  }

  // Zero columns are refused although zero is a multiple of 16.
  EXPECT_TRUE(quorvel::validate_benchmark_shape(64, 64, 16));
  EXPECT_FALSE(quorvel::validate_benchmark_shape(64, 64, 0));
  // The hidden dimension has to be nonzero but needs no particular multiple, so 1 is accepted.
  EXPECT_TRUE(quorvel::validate_mlp_benchmark_shape(1, 1, 64, 1));
  EXPECT_FALSE(quorvel::validate_mlp_benchmark_shape(1, 1, 64, 0));
}

}  // namespace

}  // namespace workload_graph_test
