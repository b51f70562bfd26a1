/*
 * Builds the vision encoder graph for two model presets and checks its structure (input names,
 * shapes, operand wiring and refused options) without running it. Small helpers turn parts of a
 * graph into text, so a mismatch prints readably. Input names and their creation order count as an
 * interface, which the golden files pin down. A two-layer graph is checked against the
 * single-layer one, whose operations and parameters serve as the template of the repeat. The last
 * test goes through the command line and the compiler configuration instead, and looks at the
 * precision given to each input.
 */
#include "quorvel/vit/build.hpp"

#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorvel/compiler_configuration.hpp"
#include "quorvel/startup_values.hpp"
#include "quorvel/tests/test_support.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/testing/logged_events.hpp"

namespace {

namespace graph = zur_codegen::graph;
namespace layout = zur_codegen::mid::layout;
using quorvel::vit::Model;
using quorvel::vit::Options;
using zur_common::debug_string;

// Searched for as a substring of a logged event, so the event may carry a level and other text
// around it but the sentence must appear unbroken.
const std::string kPeWarning =
    "PE capacity probe: RoPE omitted; layernorm epsilon remains 1e-6 instead of PE's 1e-5; numerical results are "
    "not PE model accuracy";

// An empty image size leaves the side to the preset. The expected token counts show the resulting
// grids: 27 * 27 = 729 for the full siglip model and 2 * 2 = 4 for the small one.
Options vit_options(Model model, bool small = false, std::uint32_t layers = 1) {
  return Options{.vit_model = model, .vit_batch = 1, .vit_layers = layers, .vit_small = small, .vit_image_size = {}};
}

// A failed build is recorded as a test failure but does not stop the caller, which then gets an
// empty graph; PresetShapes therefore asserts that there are inputs before it reads the first.
graph::ComputeGraph vit_built(const Options& options, bool fused = false) {
  auto built = quorvel::vit::build(options, fused);
  EXPECT_TRUE(built) << (built ? "" : built.error().message);
  return built ? *built : graph::ComputeGraph{};
}

// The pointer refers into the graph's own input list and is valid only while that graph is alive
// and its inputs are unchanged. Null means no such name, which several tests use to prove an input
// absent.
const graph::GraphInput* vit_input(const graph::ComputeGraph& g, const std::string& name) {
  for (const auto& input : g.inputs) {
    if (input.name == name) return &input;
  }
  return nullptr;
}

// An absent input becomes a word instead of a null dereference, so the comparison fails with a
// readable text.
std::string vit_shape_of(const graph::ComputeGraph& g, const std::string& name) {
  const auto* input = vit_input(g, name);
  return input == nullptr ? "missing" : debug_string(input->shape);
}

// "name [dims]" per input, one a line, in creation order.
std::string vit_input_lines(const graph::ComputeGraph& g) {
  std::string text;
  for (const auto& input : g.inputs) text += fmt::format("{} {}\n", input.name, debug_string(input.shape));
  return text;
}

// The result shapes of the head-splitting views in order (the merging views are reversed).
std::vector<std::string> vit_split_shapes(const std::vector<graph::Operation>& operations,
                                          const std::map<graph::ValueId, graph::TensorShape>& shapes) {
  std::vector<std::string> split;
  // Just the given list is walked, not the body of a repeat. With a single layer the encoder's
  // views are in the top-level list, ahead of those of the pooling head.
  for (const auto& op : operations) {
    const auto* view = std::get_if<graph::view::AxisFactorView>(&op.kind.value);
    if (view != nullptr && !view->reversed) split.push_back(debug_string(shapes.at(op.results.front())));
  }
  return split;
}

// Operands and value ids are left out, so two operation lists from different graphs can be
// compared although their ids differ; the operands need a check of their own.
std::string vit_kinds(const std::vector<graph::Operation>& operations) {
  std::string text;
  for (const auto& op : operations) {
    if (!text.empty()) text += ", ";
    text += debug_string(op.kind);
  }
  return text;
}

TEST(VitBuild, PresetShapes) {
  struct Case {
    std::string label;
    Options options;
    std::string patches;
    std::string patch_shape;
    std::string position;
    std::string output;
    std::vector<std::string> split_shapes;  // encoder q, k, v, then pooling q, k, v
    bool warned;
  };
  // A side of 14 is a single patch, the smallest image accepted: the token axis shrinks to 1
  // everywhere.
  Options image14 = vit_options(Model::SiglipSo400m);
  image14.vit_image_size = 14;
  Options batch3 = vit_options(Model::SiglipSo400m, true);
  batch3.vit_batch = 3;
  // A patch holds 14 * 14 * 3 = 588 values. Splitting turns [batch, tokens, width] into [batch *
  // heads, tokens, width / heads]: 16 heads over 1152 give 72, and batch 3 with 2 heads gives 6 in
  // front. The pooling query has one token. The pe rows count one token beyond the square grid, 24
  // * 24 + 1 = 577, and pool with 8 heads where the encoder has 16 or 2. The position input keeps
  // a batch of 1 whatever the batch size.
  const std::vector<Case> cases = {
      {"defaults", vit_options(Model::SiglipSo400m), "vit.image.patches", "[1, 729, 588]", "[1, 729, 1152]",
       "[1, 1, 1152]",
       {"[16, 729, 72]", "[16, 729, 72]", "[16, 729, 72]", "[16, 1, 72]", "[16, 729, 72]", "[16, 729, 72]"}, false},
      {"pe full", vit_options(Model::PeCoreL14Capacity), "vit.pe.image.patches", "[1, 577, 588]", "[1, 577, 1024]",
       "[1, 1, 1024]",
       {"[16, 577, 64]", "[16, 577, 64]", "[16, 577, 64]", "[8, 1, 128]", "[8, 577, 128]", "[8, 577, 128]"}, true},
      {"small", vit_options(Model::SiglipSo400m, true), "vit.image.patches", "[1, 4, 588]", "[1, 4, 144]",
       "[1, 1, 144]", {"[2, 4, 72]", "[2, 4, 72]", "[2, 4, 72]", "[2, 1, 72]", "[2, 4, 72]", "[2, 4, 72]"}, false},
      {"pe small", vit_options(Model::PeCoreL14Capacity, true), "vit.pe.image.patches", "[1, 5, 588]", "[1, 5, 128]",
       "[1, 1, 128]", {"[2, 5, 64]", "[2, 5, 64]", "[2, 5, 64]", "[8, 1, 16]", "[8, 5, 16]", "[8, 5, 16]"}, true},
      {"image side 14", image14, "vit.image.patches", "[1, 1, 588]", "[1, 1, 1152]", "[1, 1, 1152]",
       {"[16, 1, 72]", "[16, 1, 72]", "[16, 1, 72]", "[16, 1, 72]", "[16, 1, 72]", "[16, 1, 72]"}, false},
      {"batch 3", batch3, "vit.image.patches", "[3, 4, 588]", "[1, 4, 144]", "[3, 1, 144]",
       {"[6, 4, 72]", "[6, 4, 72]", "[6, 4, 72]", "[6, 1, 72]", "[6, 4, 72]", "[6, 4, 72]"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    graph::ComputeGraph g;
    // The build must run inside the callback, since that is the span in which events are
    // collected; the graph leaves it through the captured variable.
    const auto events = zur_common::testing::logged_events("info", [&] { g = vit_built(c.options); });
    ASSERT_FALSE(g.inputs.empty());
    EXPECT_EQ(g.inputs.front().name, c.patches);
    EXPECT_EQ(g.inputs.front().kind, graph::GraphInputKind::Host);
    EXPECT_EQ(debug_string(g.inputs.front().shape), c.patch_shape);
    EXPECT_EQ(vit_shape_of(g, "vit.position"), c.position);
    ASSERT_EQ(g.outputs.size(), 1u);
    EXPECT_EQ(debug_string(g.shapes.at(g.outputs.front())), c.output);
    EXPECT_EQ(vit_split_shapes(g.operations, g.shapes), c.split_shapes);
    // Every input after the patches is a parameter.
    for (std::size_t i = 1; i < g.inputs.size(); ++i) EXPECT_EQ(g.inputs[i].kind, graph::GraphInputKind::Parameter);
    // Exactly one event is accepted, so a warning that is repeated or accompanied by other events
    // counts as not warned.
    const bool warned = events.size() == 1 && events.front().find("WARN") != std::string::npos &&
                        events.front().find(kPeWarning) != std::string::npos;
    EXPECT_EQ(warned, c.warned) << fmt::format("{}", fmt::join(events, "\n"));
    // A false flag alone would also fit two events or a different text, so the unwarned presets
    // must log nothing at all.
    if (!c.warned) {
      EXPECT_TRUE(events.empty());
    }
  }
}

// The PE preset embeds without a bias, normalises the embedding and projects the pooled output.
TEST(VitBuild, PeBookends) {
  const auto g = vit_built(vit_options(Model::PeCoreL14Capacity));
  EXPECT_EQ(vit_shape_of(g, "vit.embedding.weight"), "[588, 1024]");
  EXPECT_EQ(vit_input(g, "vit.embedding.bias"), nullptr);
  EXPECT_EQ(vit_shape_of(g, "vit.embedding.norm.scale"), "[1, 1, 1024]");
  EXPECT_EQ(vit_shape_of(g, "vit.projection.weight"), "[1024, 1024]");
  // The projection weight is created last and is the right operand of the last operation, whose
  // results are exactly the graph's outputs; together these show that nothing follows the
  // projection.
  EXPECT_EQ(g.inputs.back().name, "vit.projection.weight");
  const auto& last = g.operations.back();
  ASSERT_TRUE(std::holds_alternative<graph::GemmOptions>(last.kind.value));
  EXPECT_EQ(last.inputs.back(), g.inputs.back().value);
  EXPECT_EQ(last.results, g.outputs);

  const auto siglip = vit_built(vit_options(Model::SiglipSo400m));
  EXPECT_EQ(vit_shape_of(siglip, "vit.embedding.bias"), "[1, 1, 1152]");
  EXPECT_EQ(vit_input(siglip, "vit.embedding.norm.scale"), nullptr);
  EXPECT_EQ(vit_input(siglip, "vit.projection.weight"), nullptr);
  // Without a projection the graph ends in an addition.
  EXPECT_TRUE(std::holds_alternative<graph::Add>(siglip.operations.back().kind.value));
}

TEST(VitBuild, RefusedOptions) {
  struct Case {
    std::string label;
    Options options;
    std::string message;
  };
  // Each case starts from options that build and changes one field, so the message can be traced
  // to that field alone.
  const auto with = [](auto change) {
    Options o = vit_options(Model::SiglipSo400m);
    change(o);
    return o;
  };
  const std::string kSide = "ViT image side must be a positive multiple of 14";
  // 100 leaves a rest of 2 after 7 patches of 14. 917504 is a multiple of 14 and passes that
  // check, but its 65536 patches a side make 65536 * 65536 = 2^32 tokens, one more than 32 bits
  // can hold.
  const std::vector<Case> cases = {
      {"side 0", with([](Options& o) { o.vit_image_size = 0; }), kSide},
      {"side 100", with([](Options& o) { o.vit_image_size = 100; }), kSide},
      {"side 917504", with([](Options& o) { o.vit_image_size = 917504; }), "ViT token count overflow"},
      {"batch 0", with([](Options& o) { o.vit_batch = 0; }), "--vit-batch must be nonzero"},
      {"layers 0", with([](Options& o) { o.vit_layers = 0; }), "--vit-layers must be nonzero"},
  };
  for (const auto& c : cases) {
    // The build is called directly because vit_built would record the expected refusal as a
    // failure.
    auto built = quorvel::vit::build(c.options, false);
    ASSERT_FALSE(built) << c.label;
    EXPECT_EQ(built.error().message, c.message) << c.label;
  }
  // The largest grid whose square still fits: 65535 patches a side.
  auto largest = quorvel::vit::build(with([](Options& o) { o.vit_image_size = 917490; }), false);
  ASSERT_TRUE(largest) << largest.error().message;
  // 65535 * 65535 = 4294836225 stays below the 32-bit maximum of 4294967295. Only the shape is
  // computed, so no tensor of this size is needed.
  EXPECT_EQ(debug_string(largest->inputs.front().shape), "[1, 4294836225, 588]");
}

// The names and shapes of every input in creation order are the graph's interface to the weight files and the
// host reference.
TEST(VitBuild, InputNamesAndShapesAreGolden) {
  for (Model model : {Model::SiglipSo400m, Model::PeCoreL14Capacity}) {
    for (bool fused : {false, true}) {
      for (std::uint32_t layers : {1u, 2u}) {
        // Both presets, both projection forms and one or two layers give eight files. The second
        // layer matters because it brings in the numbered per-layer names.
        const auto g = vit_built(vit_options(model, false, layers), fused);
        const auto name = fmt::format("vit_inputs_{}_{}_{}layer.txt",
                                      model == Model::SiglipSo400m ? "siglip" : "pe", fused ? "fused" : "unfused",
                                      layers);
        // Renaming or reordering an input changes this text even when the set of shapes stays the
        // same.
        quorvel_test::expect_golden(name, vit_input_lines(g));
      }
    }
  }
}

// Value and operation ids are part of the graph's identity.
TEST(VitBuild, SmallRepeatedGraphTextIsGolden) {
  // This one choice puts a repeat, the fused slices and the final projection into a single text.
  const auto g = vit_built(vit_options(Model::PeCoreL14Capacity, true, 2), true);
  quorvel_test::expect_golden("vit_graph_pe_small_fused_2layer.txt", debug_string(g) + "\n");
}

TEST(VitBuild, LayersAreOneRepeatOverPerLayerWeights) {
  const auto single = vit_built(vit_options(Model::SiglipSo400m, true, 1));
  const auto g = vit_built(vit_options(Model::SiglipSo400m, true, 2));

  // The single layer's parameters, in creation order, are the template's.
  std::vector<std::string> template_names;
  for (const auto& input : single.inputs) {
    // The final norm shares the prefix but runs once after the last layer, so it has no per-layer
    // copies and is no part of the template.
    if (input.name.starts_with("vit.encoder.") && !input.name.starts_with("vit.encoder.final_norm.")) {
      template_names.push_back(input.name);
    }
  }
  ASSERT_EQ(template_names.front(), "vit.encoder.attention_norm.scale");
  // There is one sequence per template parameter, holding that parameter's value for each layer.
  ASSERT_EQ(g.sequences.size(), template_names.size());
  for (std::size_t j = 0; j < template_names.size(); ++j) {
    const auto& sequence = g.sequences[j];
    EXPECT_EQ(sequence.name, template_names[j]);
    ASSERT_EQ(sequence.values.size(), 2u);
    for (std::uint32_t layer = 0; layer < 2; ++layer) {
      // "vit.encoder." has 12 characters, so the rest of the name follows the layer number:
      // "vit.encoder.attention_norm.scale" becomes "vit.encoder.layer1.attention_norm.scale" for
      // layer 1.
      const auto expected = "vit.encoder.layer" + std::to_string(layer) + "." + template_names[j].substr(12);
      const auto* input = vit_input(g, expected);
      ASSERT_NE(input, nullptr) << expected;
      // The position in the sequence is the layer number; swapped values would feed a layer
      // another layer's weights while every shape still agreed.
      EXPECT_EQ(sequence.values[layer], input->value) << expected;
      EXPECT_EQ(input->shape, vit_input(single, template_names[j])->shape) << expected;
    }
  }
  // The copies of one parameter are created next to each other, not all of layer 0 before all of
  // layer 1. This order is part of the input interface.
  EXPECT_EQ(vit_input(g, "vit.encoder.layer0.attention_norm.scale")->value.index + 1,
            vit_input(g, "vit.encoder.layer1.attention_norm.scale")->value.index);

  std::vector<std::string> unnumbered;
  for (const auto& input : g.inputs) {
    if (input.name.starts_with("vit.encoder.") && !input.name.starts_with("vit.encoder.layer")) {
      unnumbered.push_back(input.name);
    }
  }
  // No template name may survive beside its numbered copies, or the graph would ask for a weight
  // that no layer reads.
  EXPECT_EQ(unnumbered, (std::vector<std::string>{"vit.encoder.final_norm.scale", "vit.encoder.final_norm.bias"}));

  // One repeat of count 2 carrying the embedded tokens and iterating every sequence in order.
  std::vector<const graph::Operation*> repeats;
  for (const auto& op : g.operations) {
    // The pointers refer into the graph's operation list, and the operation before the repeat is
    // later reached by stepping back from one of them.
    if (std::holds_alternative<graph::Repeat>(op.kind.value)) repeats.push_back(&op);
  }
  ASSERT_EQ(repeats.size(), 1u);
  const auto& repeat = std::get<graph::Repeat>(repeats.front()->kind.value);
  EXPECT_EQ(repeat.count, 2u);
  EXPECT_EQ(repeat.carried_inputs, 1u);
  // With one carried and no invariant input, the body's arguments are the tokens at 0 and then the
  // sequences in order, which the role check below relies on.
  EXPECT_EQ(repeat.invariant_inputs, 0u);
  ASSERT_EQ(repeat.iterated_inputs.size(), g.sequences.size());
  for (std::size_t j = 0; j < g.sequences.size(); ++j) EXPECT_EQ(repeat.iterated_inputs[j], g.sequences[j].id);
  // The repeat's only direct input is the result of the operation just before it; the weights
  // arrive through the sequences instead.
  const auto& position_add = *(repeats.front() - 1);
  EXPECT_EQ(repeats.front()->inputs, position_add.results);

  // The body is the single layer's operations with the same operands by position.
  std::vector<graph::Operation> single_layer;
  std::map<graph::ValueId, std::string> single_names;
  // The siglip preset has no embedding norm, so the first LayerNorm opens the encoder layer. With
  // an embedding norm in front this search would stop too early.
  std::size_t first = 0;
  while (!std::holds_alternative<graph::LayerNorm>(single.operations[first].kind.value)) ++first;
  const std::size_t count = repeat.body.operations.size();
  single_layer.assign(single.operations.begin() + static_cast<std::ptrdiff_t>(first),
                      single.operations.begin() + static_cast<std::ptrdiff_t>(first + count));
  EXPECT_EQ(vit_kinds(repeat.body.operations), vit_kinds(single_layer));
  // Operands named by role: the layer input, a template parameter j, or the result of operation i of the layer.
  const auto roles = [](const std::vector<graph::Operation>& ops, graph::ValueId layer_input,
                        const std::map<graph::ValueId, std::size_t>& parameters) {
    // Value ids differ between the two graphs, so an operand is named by where it comes from. An
    // operation reading the layer input and parameters 0 and 1 becomes "x p0 p1 | "; a later one
    // using its result shows "r0".
    std::map<graph::ValueId, std::size_t> produced;
    std::string text;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      for (auto input : ops[i].inputs) {
        if (input == layer_input) text += "x ";
        else if (parameters.contains(input)) text += fmt::format("p{} ", parameters.at(input));
        else if (produced.contains(input)) text += fmt::format("r{} ", produced.at(input));
        else text += "? ";
      }
      text += "| ";
      // The result is registered after the operands are named, so an operation that read its own
      // or a later result would show up as "?".
      produced[ops[i].results.front()] = i;
    }
    return text;
  };
  std::map<graph::ValueId, std::size_t> single_parameters;
  for (std::size_t j = 0; j < template_names.size(); ++j) single_parameters[vit_input(single, template_names[j])->value] = j;
  std::map<graph::ValueId, std::size_t> body_parameters;
  // Argument 0 is the carried tokens, hence the shift by one.
  for (std::size_t j = 0; j < g.sequences.size(); ++j) body_parameters[repeat.body.arguments[1 + j]] = j;
  // The layer input is argument 0 in the body, and in the single-layer graph the first operand of
  // its opening LayerNorm.
  EXPECT_EQ(roles(repeat.body.operations, repeat.body.arguments[0], body_parameters),
            roles(single_layer, single_layer.front().inputs.front(), single_parameters));
  ASSERT_EQ(repeat.body.yields.size(), 1u);
  // What the last operation produces is carried into the next iteration, so no layer result is
  // dropped on the way.
  EXPECT_EQ(repeat.body.yields.front(), repeat.body.operations.back().results.front());
  EXPECT_EQ(debug_string(g.shapes.at(g.outputs.front())), "[1, 1, 144]");
}

TEST(VitBuild, FusedProjections) {
  const auto g = vit_built(vit_options(Model::SiglipSo400m), true);
  // Fusing joins the projections that read the same tokens: 3 * 1152 = 3456 for query, key and
  // value, 2 * 1152 = 2304 in the pooling head. The pooling query reads the probe instead and
  // keeps its own weight.
  EXPECT_EQ(vit_shape_of(g, "vit.encoder.attention.qkv.weight"), "[1152, 3456]");
  EXPECT_EQ(vit_shape_of(g, "vit.encoder.attention.qkv.bias"), "[1, 1, 3456]");
  EXPECT_EQ(vit_shape_of(g, "vit.map.attention.query.weight"), "[1152, 1152]");
  EXPECT_EQ(vit_shape_of(g, "vit.map.attention.kv.weight"), "[1152, 2304]");
  for (const char* absent : {"vit.encoder.attention.query.weight", "vit.encoder.attention.key.weight",
                             "vit.map.attention.key.weight", "vit.map.attention.value.weight"}) {
    EXPECT_EQ(vit_input(g, absent), nullptr) << absent;
  }
  // Query, key and value slices: [0, D), [D, 2D), [2D, 3D) of the self projection, then [0, D), [D, 2D) of the
  // pooling head's key-value projection.
  std::vector<std::string> slices;
  for (const auto& op : g.operations) {
    if (const auto* s = std::get_if<graph::AxisSlice>(&op.kind.value)) {
      // Axis, start and length: "2:1152+1152" takes the second 1152 features of the last axis.
      // Wrong starts would still have valid shapes, so the numbers themselves are compared.
      slices.push_back(fmt::format("{}:{}+{}", s->axis, s->start, s->length));
    }
  }
  EXPECT_EQ(slices, (std::vector<std::string>{"2:0+1152", "2:1152+1152", "2:2304+1152", "2:0+1152", "2:1152+1152"}));

  const auto unfused = vit_built(vit_options(Model::SiglipSo400m), false);
  for (const char* present : {"vit.encoder.attention.query.weight", "vit.encoder.attention.key.weight",
                              "vit.encoder.attention.value.weight", "vit.encoder.attention.output.weight",
                              "vit.map.attention.key.weight"}) {
    // All of these are square because the heads together span the model width.
    EXPECT_EQ(vit_shape_of(unfused, present), "[1152, 1152]") << present;
  }
}

// The probe queries the encoded tokens: the pooling attention reads the probe's projection as its query and the
// final norm's projections as keys and values.
TEST(VitBuild, PoolingHeadAttendsFromTheProbe) {
  const auto g = vit_built(vit_options(Model::SiglipSo400m, true), false);
  std::map<graph::ValueId, const graph::Operation*> producer;
  // Graph inputs have no entry here, which is how a computed operand is later told apart from an
  // input.
  for (const auto& op : g.operations) producer[op.results.front()] = &op;
  const graph::Operation* pooling = nullptr;
  for (const auto& op : g.operations) {
    // The last attention wins: with one layer both attentions are in this list, and the encoder's
    // comes before the pooling one.
    if (std::holds_alternative<graph::AttentionOptions>(op.kind.value)) pooling = &op;
  }
  ASSERT_NE(pooling, nullptr);
  // attention input -> split view -> bias add -> gemm whose left operand is the probe or the final norm.
  const auto projected_from = [&](graph::ValueId v) {
    // Each step follows the first operand back, from the split view to the bias addition and on to
    // the gemm. A differently built chain makes a lookup throw or yields an unexpected weight
    // name, and the test fails either way.
    const auto* add = producer.at(producer.at(v)->inputs.front());
    const auto* gemm = producer.at(add->inputs.front());
    const auto weight = gemm->inputs.back();
    for (const auto& input : g.inputs) {
      if (input.value == weight) return input.name + " of " + (producer.contains(gemm->inputs.front()) ? "value" : "input");
    }
    return std::string("?");
  };
  EXPECT_EQ(projected_from(pooling->inputs[0]), "vit.map.attention.query.weight of input");
  EXPECT_EQ(projected_from(pooling->inputs[1]), "vit.map.attention.key.weight of value");
  EXPECT_EQ(projected_from(pooling->inputs[2]), "vit.map.attention.value.weight of value");
  // The helper tells merely that the query's left operand is some graph input; walking the same
  // chain again reaches the gemm itself, so that the operand can be compared with the probe.
  const auto* query_gemm = producer.at(producer.at(producer.at(pooling->inputs[0])->inputs.front())->inputs.front());
  EXPECT_EQ(query_gemm->inputs.front(), vit_input(g, "vit.map.probe")->value);
}

class VitConfiguration : public ::testing::Test {
 protected:
  // Extra options go behind a fixed small command line, and the result is returned unchecked so
  // that a test can also expect a refusal.
  static std::expected<quorvel::CompilerConfiguration, zur_common::Error> configure(std::vector<std::string> options) {
    std::vector<std::string> args = {"cfg", "--sdk", "/opt/sdk", "--tiles", "64", "--workload", "siglip-vit-benchmark",
                                     "--vit-small"};
    args.insert(args.end(), options.begin(), options.end());
    const auto arguments = quorvel_test::parsed(args);
    auto values = quorvel::derive_startup_values(arguments);
    EXPECT_TRUE(values);
    return quorvel::configure_compiler(arguments, *values, quorvel::ConfigurationSteps{});
  }
};

TEST_F(VitConfiguration, InputsAreF16AndOnlyWeightsNarrow) {
  const layout::Precision f16{layout::Precision::F16{}};
  // The -3 is the value passed to --fp8-scale further down.
  const layout::Precision f8{layout::Precision::F8F143{-3}};
  auto plain = configure({});
  ASSERT_TRUE(plain) << plain.error().message;
  const auto& config = plain->package.pipeline;
  EXPECT_TRUE(config.profiling);
  // Equal sizes together with a lookup for each input show that the map has an entry for every
  // input and none besides.
  EXPECT_EQ(config.automatic_inputs.size(), plain->graph.inputs.size());
  for (const auto& input : plain->graph.inputs) EXPECT_EQ(config.automatic_inputs.at(input.value), f16) << input.name;

  auto unprofiled = configure({"--no-profile"});
  ASSERT_TRUE(unprofiled);
  EXPECT_FALSE(unprofiled->package.pipeline.profiling);

  // Two layers and fused projections bring in the numbered and the joined weights, so narrowing is
  // checked on names such as "vit.encoder.layer0.attention.qkv.weight" too, while biases, scales
  // and patches stay f16.
  auto scaled = configure({"--fp8-scale", "-3", "--vit-layers", "2", "--fuse-qkv"});
  ASSERT_TRUE(scaled) << scaled.error().message;
  std::size_t weights = 0;
  for (const auto& input : scaled->graph.inputs) {
    const bool weight = input.name.ends_with(".weight");
    weights += weight;
    EXPECT_EQ(scaled->package.pipeline.automatic_inputs.at(input.value), weight ? f8 : f16) << input.name;
  }
  // Without a single weight the loop would pass without having tested the narrowing.
  EXPECT_GT(weights, 0u);
  EXPECT_EQ(scaled->graph.inputs.front().name, "vit.image.patches");

  auto refused = configure({"--vit-image-size", "100"});
  ASSERT_FALSE(refused);
  // The message from the graph build comes through the configuration unchanged.
  EXPECT_EQ(refused.error().message, "ViT image side must be a positive multiple of 14");
}

}  // namespace
