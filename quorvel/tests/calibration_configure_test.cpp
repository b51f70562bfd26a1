// Calibration of the ViT workload's GEMMs from a calibration file: every
// named weight takes its stem's shared FP8 scale (the patch embedding stays
// F16), every GEMM multiplies in its weight's precision, also inside the
// repeated layer body, and the GEMM candidates give way to one F16 parallel
// placeholder; each refusal of a malformed file or graph with its message.
#include "quorvel/reference_fixture/configure.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "quorvel/vit/build.hpp"
#include "zur-codegen/mid/catalogue.hpp"
#include "zur-common/testing/scratch.hpp"

namespace {

namespace rf = quorvel::reference_fixture;
namespace graph = zur_codegen::graph;
namespace mid = zur_codegen::mid;
namespace catalogue = zur_codegen::mid::catalogue;
using mid::layout::Precision;

// The layer count selects the shape under test: one layer gives weight names without a layer
// number, two give numbered names and a repeated body.
graph::ComputeGraph small_vit(std::uint32_t layers) {
  auto built = quorvel::vit::build(
      quorvel::vit::Options{.vit_model = quorvel::vit::Model::SiglipSo400m, .vit_batch = 1, .vit_layers = layers,
                            .vit_small = true, .vit_image_size = {}},
      false);
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

// Cuts the 4 characters of "vit." and the 7 of ".weight", so "vit.map.mlp.down.weight" becomes
// "map.mlp.down". Neither part is checked here, so the name must have both.
std::string stem_of(const std::string& name) { return name.substr(4, name.size() - 4 - 7); }

// The stem without its layer number: one scale per layer template weight.
std::string template_stem(std::string stem) {
  const auto at = stem.find(".layer");
  if (at == std::string::npos) return stem;
  // The search starts one past `at` because `at` is itself a dot; otherwise nothing would be
  // erased. For "encoder.layer1.mlp.up" the dots are at 7 and 14, which leaves "encoder.mlp.up".
  const auto dot = stem.find('.', at + 1);
  return stem.erase(at, dot - at);
}

// A scale per template stem, spread over the whole permitted range.
std::map<std::string, int> template_scales(const graph::ComputeGraph& g) {
  // Works in two passes: the first gathers the distinct stems, with the layers of one template
  // collapsing into one key, and the second numbers them in the map's sorted order. The scales
  // therefore do not depend on the order of the graph's inputs.
  std::map<std::string, int> scales;
  for (const auto& input : g.inputs) {
    if (!input.name.ends_with(".weight") || stem_of(input.name) == "embedding") continue;
    scales.emplace(template_stem(stem_of(input.name)), 0);
  }
  int next = -16;
  for (auto& [stem, scale] : scales) {
    scale = next;
    // Steps by 3 from -16 to 14, then is clamped to 15, then starts again at -16. Twelve stems
    // take twelve different scales and reach both ends of the range.
    next = next == 15 ? -16 : next + 3 > 15 ? 15 : next + 3;
  }
  return scales;
}

// Weight and activation are separate arguments so that a refusal case can make them disagree.
std::string scale_entry(const std::string& stem, int weight, int activation) {
  return "\"" + stem + "\": {\"weight\": " + std::to_string(weight) + ", \"activation\": " +
         std::to_string(activation) + "}";
}

// A calibration of every weight of `g` but `skip_stem`, with `extra` entries appended.
std::string calibration_text(const graph::ComputeGraph& g, const std::string& skip_stem = "",
                             const std::string& extra = "") {
  const auto scales = template_scales(g);
  std::string entries;
  for (const auto& input : g.inputs) {
    if (!input.name.ends_with(".weight")) continue;
    const std::string stem = stem_of(input.name);
    // The embedding gets no entry because it stays F16 and needs no scale.
    if (stem == "embedding" || stem == skip_stem) continue;
    const int s = scales.at(template_stem(stem));
    // Both operands get the same scale, since an entry whose two scales differ is refused.
    entries += (entries.empty() ? "" : ", ") + scale_entry(stem, s, s);
  }
  // The extra text goes in unchecked, after the generated entries. Together with skip_stem it
  // replaces an entry by a malformed one; without skip_stem it can repeat a key.
  if (!extra.empty()) entries += (entries.empty() ? "" : ", ") + extra;
  return R"({"shared_operand_scale": true, "fp16_embedding": true, "nearest": [], "scales": {)" + entries + "}}";
}

// Returns a reference into the graph, which must outlive it. An unknown name is recorded as a
// failure, and the first input is returned so that there is something to refer to.
const graph::GraphInput& input_named(const graph::ComputeGraph& g, const std::string& name) {
  for (const auto& input : g.inputs) {
    if (input.name == name) return input;
  }
  ADD_FAILURE() << name;
  return g.inputs.front();
}

class CalibrationConfigureTest : public ::testing::Test {
 protected:
  // Changes the caller's config in place. The calibration file is written anew on each call, so
  // one test can try many texts in the same directory.
  std::expected<void, zur_common::Error> configure_with(const graph::ComputeGraph& g, const std::string& text,
                                                        mid::PipelineConfig& config) {
    zur_common::testing::write_text(scratch.path() / "calibration.json", text);
    return rf::configure(g, config, scratch.path() / "calibration.json");
  }
  // Starts from a new config each time, so no case sees settings left by an earlier one. An
  // unexpected success is recorded as a failure.
  std::string refusal(const graph::ComputeGraph& g, const std::string& text) {
    mid::PipelineConfig config(64);
    const auto configured = configure_with(g, text, config);
    EXPECT_FALSE(configured.has_value()) << text;
    return configured ? "" : configured.error().message;
  }

  zur_common::testing::ScratchDir scratch{"quorvel-calibration"};
};

// Every GEMM of `operations`, with the value of its right operand as the
// graph names it: a weight itself, or the sequence feeding a body argument.
void collect_gemms(const graph::ComputeGraph& g, const std::vector<graph::Operation>& operations,
                   const std::map<graph::ValueId, std::string>& names,
                   std::vector<std::pair<graph::OperationId, std::string>>& gemms) {
  for (const auto& op : operations) {
    if (std::holds_alternative<graph::GemmOptions>(op.kind.value)) {
      // A right operand that has no name, such as the product of another GEMM, is listed as "?".
      gemms.emplace_back(op.id, names.contains(op.inputs[1]) ? names.at(op.inputs[1]) : "?");
    }
    if (const auto* repeat = std::get_if<graph::Repeat>(&op.kind.value)) {
      // A copy, so that names given to the body's arguments do not reach the operations outside
      // the repeat.
      auto body_names = names;
      // Body arguments are ordered carried, invariant, iterated. With 1 carried and 2 invariant
      // inputs, the first iterated input is argument 3.
      const std::size_t first = repeat->carried_inputs + repeat->invariant_inputs;
      for (std::size_t i = 0; i < repeat->iterated_inputs.size(); ++i) {
        // The sequence's name stands for the weights of every iteration, because the body holds
        // one GEMM for them all. It goes through stem_of later, so it needs the same prefix and
        // suffix as a weight's name.
        body_names[repeat->body.arguments[first + i]] = g.sequences[repeat->iterated_inputs[i].index].name;
      }
      collect_gemms(g, repeat->body.operations, body_names, gemms);
    }
  }
}

TEST_F(CalibrationConfigureTest, EveryGemmTakesItsWeightsScaleInOneLayerAndInARepeatedBody) {
  for (const std::uint32_t layers : {1u, 2u}) {
    SCOPED_TRACE(layers);
    const auto g = small_vit(layers);
    const auto scales = template_scales(g);
    // Works for weight and sequence names alike, since the layer number is removed before the
    // lookup. Scales lie in -16 to 15, so the narrowing to int8 loses nothing.
    const auto expected_precision = [&](const std::string& name) {
      const std::string stem = template_stem(stem_of(name));
      return stem == "embedding" ? Precision{Precision::F16{}}
                                 : Precision{Precision::F8F143{static_cast<std::int8_t>(scales.at(stem))}};
    };
    mid::PipelineConfig config(64);
    // Copied before configuring, which replaces the GEMM candidates in this list.
    const auto before = config.operator_candidates;
    // An earlier choice for a weight is replaced.
    const auto& query = input_named(g, layers == 1 ? "vit.encoder.attention.query.weight"
                                                   : "vit.encoder.layer1.attention.query.weight");
    // F32 is neither of the precisions expected below, so the comparison for this weight fails if
    // the earlier choice survives.
    config = std::move(config).with_automatic_input(query.value, Precision{Precision::F32{}});
    const auto configured = configure_with(g, calibration_text(g), config);
    ASSERT_TRUE(configured.has_value()) << configured.error().message;

    std::size_t weights = 0;
    for (const auto& input : g.inputs) {
      if (!input.name.ends_with(".weight")) {
        // Inputs that are not weights must be left without a chosen precision.
        EXPECT_FALSE(config.automatic_inputs.contains(input.value)) << input.name;
        continue;
      }
      ++weights;
      ASSERT_TRUE(config.automatic_inputs.contains(input.value)) << input.name;
      EXPECT_EQ(config.automatic_inputs.at(input.value), expected_precision(input.name)) << input.name;
    }
    // One embedding, 6 weights per layer and 6 outside the layers: 1 + 6 + 6 = 13 for one layer
    // and 19 for two. The count also keeps the loop from passing on a graph with no weights.
    EXPECT_EQ(weights, layers == 1 ? 13u : 1u + 6u * 2u + 6u);

    std::map<graph::ValueId, std::string> names;
    for (const auto& input : g.inputs) names[input.value] = input.name;
    std::vector<std::pair<graph::OperationId, std::string>> gemms;
    collect_gemms(g, g.operations, names, gemms);
    // Equal sizes, together with the lookup of each GEMM below, show that no precision was stored
    // for another operation.
    EXPECT_EQ(config.gemm_precisions.size(), gemms.size());
    for (const auto& [id, weight] : gemms) {
      ASSERT_TRUE(config.gemm_precisions.contains(id)) << weight;
      EXPECT_EQ(config.gemm_precisions.at(id), expected_precision(weight)) << weight;
    }

    // The other candidates keep their order; one F16 placeholder stands for every GEMM plan.
    std::vector<catalogue::OperatorCandidate> kept;
    // Builds the expected list by dropping both forms a GEMM candidate can take, the parallel one
    // and the concrete plan. std::get throws if a candidate is neither of the two kinds handled
    // here.
    for (const auto& candidate : before) {
      if (std::holds_alternative<catalogue::OperatorCandidate::ParallelGemm>(candidate.value)) continue;
      const auto& concrete = std::get<catalogue::ConcreteOperatorCandidate>(candidate.value);
      if (!std::holds_alternative<mid::op::MidOperator::Gemm>(concrete.plan.op.value)) kept.push_back(candidate);
    }
    // If nothing had been dropped, the comparison below would not show that GEMM candidates are
    // removed.
    ASSERT_LT(kept.size(), before.size()) << "the default catalogue offers GEMM candidates";
    // The placeholder comes last, and its tile count is the 64 the config was made with. Its F16
    // does not set the precision of the single GEMMs, which is in gemm_precisions.
    kept.push_back(catalogue::OperatorCandidate{catalogue::OperatorCandidate::ParallelGemm{
        .tile_count = 64,
        .multiply = Precision{Precision::F16{}},
        .options = graph::GemmOptions{},
        .accumulate = mid::op::AccumulationPrecision::F16}});
    // Vector equality also checks the order, so a reordered catalogue fails.
    EXPECT_TRUE(config.operator_candidates == kept);
  }
}

TEST_F(CalibrationConfigureTest, RefusesMalformedCalibrations) {
  const auto g = small_vit(1);
  // Both flags must be the JSON value true: false, the string "true" and an absent flag give this
  // same message.
  const std::string requirements = "hardware calibration requires shared operand scales and FP16 embedding";
  // Given when "nearest" is absent, not an array or not empty, or when "gptq" holds an object.
  const std::string nearest =
      "use nearest calibration with original fixture parameters; reconstructed weights require a separate fixture";
  struct Case {
    std::string text;
    std::string message;
  };
  // The flag and nearest cases have no "scales" at all and still get their own messages, so those
  // checks come before the scales are required. Among the entries, "3" and 1.0 are not integers
  // and count as missing, while an absent activation counts as different. The values 16 and -17
  // lie just outside -16 to 15.
  const std::vector<Case> cases = {
      {R"({"shared_operand_scale": false, "fp16_embedding": true, "nearest": []})", requirements},
      {R"({"shared_operand_scale": "true", "fp16_embedding": true, "nearest": []})", requirements},
      {R"({"shared_operand_scale": true, "nearest": []})", requirements},
      {R"({"shared_operand_scale": true, "fp16_embedding": true})", nearest},
      {R"({"shared_operand_scale": true, "fp16_embedding": true, "nearest": {}})", nearest},
      {R"({"shared_operand_scale": true, "fp16_embedding": true, "nearest": [], "gptq": {}})", nearest},
      {R"({"shared_operand_scale": true, "fp16_embedding": true, "nearest": [1], "gptq": null})", nearest},
      {calibration_text(g, "map.mlp.down"), "missing scale for map.mlp.down"},
      {calibration_text(g, "map.mlp.down", R"("map.mlp.down": {"weight": "3", "activation": 3})"),
       "missing scale for map.mlp.down"},
      {calibration_text(g, "map.mlp.down", R"("map.mlp.down": {"weight": 1.0, "activation": 1})"),
       "missing scale for map.mlp.down"},
      {calibration_text(g, "map.mlp.down", scale_entry("map.mlp.down", 3, 4)),
       "different operand scales for map.mlp.down"},
      {calibration_text(g, "map.mlp.down", R"("map.mlp.down": {"weight": 3})"),
       "different operand scales for map.mlp.down"},
      {calibration_text(g, "map.mlp.down", scale_entry("map.mlp.down", 16, 16)),
       "GEMM product scale out of range for map.mlp.down"},
      {calibration_text(g, "map.mlp.down", scale_entry("map.mlp.down", -17, -17)),
       "GEMM product scale out of range for map.mlp.down"},
      {calibration_text(g, "", scale_entry("map.mlp.down", 1, 1)), "duplicate field `map.mlp.down` at line 1 column "},
  };
  for (const Case& c : cases) {
    const std::string message = refusal(g, c.text);
    // The column depends on the length of the generated text, so this case is compared up to that
    // point.
    if (c.message.ends_with("column ")) {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
    } else {
      EXPECT_EQ(message, c.message) << c.text;
    }
  }
  mid::PipelineConfig config(64);
  // This name is never written, so opening it fails; the message gives the path and the source
  // gives the system's reason.
  const auto unreadable = rf::configure(g, config, scratch.path() / "absent.json").error();
  EXPECT_EQ(unreadable.message, "read " + (scratch.path() / "absent.json").string());
  ASSERT_NE(unreadable.source, nullptr);
  EXPECT_EQ(unreadable.source->message, "No such file or directory");
}

TEST_F(CalibrationConfigureTest, RefusesGraphsItCannotCalibrate) {
  // The one entry, "a", matches "vit.a.weight" in the second graph, so the first GEMM there has a
  // scale and the refusal comes from the second.
  const std::string calibration =
      R"({"shared_operand_scale": true, "fp16_embedding": true, "nearest": [], "scales": {"a": {"weight": 2, "activation": 2}}})";
  {
    graph::ComputeGraph g;
    auto x = g.host_input("vit.x", {2, 4});
    // The name has the ".weight" ending but not the "vit." prefix.
    auto w = g.parameter("w.weight", {4, 4});
    ASSERT_TRUE(g.set_outputs({*g.gemm(*x, *w)}).has_value());
    EXPECT_EQ(refusal(g, calibration), "calibration expects named ViT parameters");
  }
  {
    // The second GEMM multiplies by a host input, which has no calibrated scale.
    graph::ComputeGraph g;
    // Square, so that it can serve as the left operand of the first GEMM and the right operand of
    // the second.
    auto x = g.host_input("vit.x", {4, 4});
    auto a = g.parameter("vit.a.weight", {4, 4});
    auto y = g.gemm(*x, *a);
    ASSERT_TRUE(g.set_outputs({*g.gemm(*y, *x)}).has_value());
    EXPECT_EQ(refusal(g, calibration), "GEMM OperationId(1) has no calibrated weight");
  }
}

TEST_F(CalibrationConfigureTest, RefusesScalesThatVaryAcrossTheLayersOfARepeat) {
  const auto g = small_vit(2);
  const int s = template_scales(g).at("encoder.mlp.up");
  // Changes the entry of one layer and leaves the other layer at s. Weight and activation move
  // together, and 15 goes down to 14 instead of up to 16, so neither the differing-operands nor
  // the range refusal can come first.
  const std::string text = calibration_text(
      g, "encoder.layer1.mlp.up", scale_entry("encoder.layer1.mlp.up", s == 15 ? 14 : s + 1, s == 15 ? 14 : s + 1));
  // The repeated body has one GEMM for both layers, which can hold a single precision, so scales
  // that differ by layer cannot be expressed.
  EXPECT_EQ(refusal(g, text), "calibrated scales vary within a repeated parameter sequence");
}

}  // namespace
