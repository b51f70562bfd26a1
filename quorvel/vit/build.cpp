/*
 * Turns the options into a complete ViT graph: `build` checks them, derives the token count from
 * the image side, and `encoder_graph` appends the stages from patches to the pooled output. A
 * single encoder layer is written straight into the graph. Several layers go through a template
 * graph, whose operations are replayed in a repeat body with the template's ids mapped to the
 * body's. That mapping rests on the order of the template's inputs, the state first and the
 * parameters after it, matched by position with the repeat's arguments.
 */
#include "quorvel/vit/build.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quorvel/vit/blocks.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/log.hpp"

namespace quorvel::vit {

namespace graph = zur_codegen::graph;
using graph::ComputeGraph;
using graph::GraphError;
using graph::TensorShape;
using graph::ValueId;
using zur_common::Error;

namespace {

constexpr std::string_view kVitLogTarget = "quorvel::vit";

// The helpers that append encoder layers keep `GraphError`, and `encoder_graph` converts it here
// to the error type that `build` returns.
std::unexpected<Error> vit_graph_failure(const GraphError& error) {
  return std::unexpected(zur_common::chain_of(error));
}

// The layer's parameters in the real graph carry their layer number:
// "vit.encoder.x" becomes "vit.encoder.layer{i}.x".
std::string layer_parameter_name(const std::string& name, std::uint32_t layer) {
  static constexpr std::string_view kPrefix = "vit.encoder.";
  std::string renamed = name;
  // For layer 3, "vit.encoder.mlp.up.weight" becomes "vit.encoder.layer3.mlp.up.weight". A name
  // without the prefix comes back unchanged and would then be the same for every layer.
  if (const auto at = renamed.find(kPrefix); at != std::string::npos) {
    renamed.replace(at, kPrefix.size(), fmt::format("vit.encoder.layer{}.", layer));
  }
  return renamed;
}

// Appends a copy of the template layer's operations to the repeat body; the
// value map starts with the template's inputs and records each result.
std::expected<std::vector<ValueId>, GraphError> replay_layer(const ComputeGraph& layer, ValueId layer_result,
                                                             graph::RegionBuilder& body,
                                                             const graph::RepeatArguments& arguments) {
  std::map<ValueId, ValueId> mapped;
  // Input 0 of the template is the state, which the repeat carries from layer to layer; it must
  // have been created before any parameter.
  mapped.emplace(layer.inputs.front().value, arguments.carried.front());
  // Template input j belongs to sequence j - 1, because the state has no sequence of its own.
  for (std::size_t j = 1; j < layer.inputs.size(); ++j) mapped.emplace(layer.inputs[j].value, arguments.iterated[j - 1]);
  for (const graph::Operation& operation : layer.operations) {
    // The layer is written with single-result operations only.
    ZUR_ASSERT(!std::holds_alternative<graph::Repeat>(operation.kind.value), "an encoder layer holds no repeat");
    std::vector<ValueId> inputs;
    inputs.reserve(operation.inputs.size());
    // Operations are replayed in their stored order, so an operand must be a template input or an
    // earlier result. `at` throws for any other id instead of adding an empty entry.
    for (ValueId input : operation.inputs) inputs.push_back(mapped.at(input));
    auto result = body.inferred_result(operation.kind, std::move(inputs));
    if (!result) return std::unexpected(result.error());
    mapped.emplace(operation.results.front(), *result);
  }
  return std::vector<ValueId>{mapped.at(layer_result)};
}

// The encoder layers as one repeat: a template layer is written once in a
// graph of its own, its parameters are made once per layer in the real graph
// (one value sequence per template parameter) and the body replays it.
std::expected<ValueId, GraphError> repeated_encoder(ComputeGraph& g, ValueId x, const TensorShape& state_shape,
                                                    const Preset& p, std::uint32_t layers, bool fused) {
  ComputeGraph layer;
  // Created first so that it becomes input 0, which `replay_layer` and the loop below both count
  // on.
  auto state = layer.host_input("state", state_shape);
  if (!state) return state;
  auto layer_result = encoder(layer, *state, p.width, p.hidden, p.encoder_heads, fused);
  if (!layer_result) return layer_result;

  std::vector<graph::ValueSequenceId> sequences;
  // The outer loop runs over parameters and the inner one over layers, so `g` receives them
  // grouped by parameter. With two layers the first three are layer0's attention norm scale,
  // layer1's attention norm scale and layer0's attention norm bias.
  for (std::size_t j = 1; j < layer.inputs.size(); ++j) {
    const graph::GraphInput& parameter = layer.inputs[j];
    std::vector<ValueId> per_layer;
    for (std::uint32_t i = 0; i < layers; ++i) {
      auto made = g.parameter(layer_parameter_name(parameter.name, i), parameter.shape);
      if (!made) return made;
      per_layer.push_back(*made);
    }
    auto sequence = g.value_sequence(parameter.name, std::move(per_layer));
    if (!sequence) return std::unexpected(sequence.error());
    sequences.push_back(*sequence);
  }

  // The sequences are passed in template input order, which `replay_layer` needs. The body holds
  // `layer` by reference, so it must run before this function returns.
  auto results = g.repeat(layers, {x}, {}, sequences,
                          [&layer, result = *layer_result](graph::RegionBuilder& body,
                                                           const graph::RepeatArguments& arguments) {
                            return replay_layer(layer, result, body, arguments);
                          });
  if (!results) return std::unexpected(results.error());
  return results->front();
}

// Patch and position embedding (with the PE preset's norm), the encoder
// stack and the attention pooling head (with the PE preset's projection).
std::expected<ComputeGraph, Error> encoder_graph(const Options& options, const Preset& p, std::uint32_t tokens,
                                                 bool fused) {
  const bool pe = options.vit_model == Model::PeCoreL14Capacity;
  const std::uint32_t batch = options.vit_batch;
  ComputeGraph g;
  auto patches = g.host_input(pe ? "vit.pe.image.patches" : "vit.image.patches", TensorShape{batch, tokens, kPatchValues});
  if (!patches) return vit_graph_failure(patches.error());

  BlockResult x = std::unexpected(GraphError{});
  // The PE embedding is a bare matrix product without a bias; the other preset uses `dense` and so
  // gets one.
  if (pe) {
    auto weight = g.parameter("vit.embedding.weight", TensorShape{kPatchValues, p.width});
    if (!weight) return vit_graph_failure(weight.error());
    x = g.gemm(*patches, *weight);
  } else {
    x = dense(g, *patches, "embedding", kPatchValues, p.width);
  }
  if (!x) return vit_graph_failure(x.error());
  auto position = g.parameter("vit.position", TensorShape{1, tokens, p.width});
  if (!position) return vit_graph_failure(position.error());
  x = g.add(*x, *position);
  if (!x) return vit_graph_failure(x.error());
  if (pe) {
    x = norm(g, *x, "embedding.norm", p.width);
    if (!x) return vit_graph_failure(x.error());
  }

  // The single layer keeps the plain names, such as "vit.encoder.mlp.up.weight", while the repeat
  // puts "layer0." and so on into them. Code that looks weights up by name has to allow for both
  // forms.
  if (options.vit_layers == 1) {
    x = encoder(g, *x, p.width, p.hidden, p.encoder_heads, fused);
  } else {
    x = repeated_encoder(g, *x, TensorShape{batch, tokens, p.width}, p, options.vit_layers, fused);
  }
  if (!x) return vit_graph_failure(x.error());

  auto features = norm(g, *x, "encoder.final_norm", p.width);
  if (!features) return vit_graph_failure(features.error());
  auto probe = g.parameter("vit.map.probe", TensorShape{batch, 1, p.width});
  if (!probe) return vit_graph_failure(probe.error());
  // Probe and features are different values, so with `fused` this takes the "kv" path and the
  // query keeps its own weight. The one probe token per image reduces the result to [batch, 1,
  // width].
  auto pooled = attention(g, *probe, *features, "map.attention", p.width, p.pooling_heads, fused);
  if (!pooled) return vit_graph_failure(pooled.error());
  auto pooled_norm = norm(g, *pooled, "map.norm", p.width);
  if (!pooled_norm) return vit_graph_failure(pooled_norm.error());
  auto transformed = mlp(g, *pooled_norm, "map.mlp", p.width, p.hidden);
  if (!transformed) return vit_graph_failure(transformed.error());
  // The residual starts from the attention result; the probe itself is not added back.
  auto out = g.add(*pooled, *transformed);
  if (!out) return vit_graph_failure(out.error());
  if (pe) {
    auto projection = g.parameter("vit.projection.weight", TensorShape{p.width, p.width});
    if (!projection) return vit_graph_failure(projection.error());
    out = g.gemm(*out, *projection);
    if (!out) return vit_graph_failure(out.error());
  }
  if (auto set = g.set_outputs({*out}); !set) return vit_graph_failure(set.error());
  return g;
}

}  // namespace

Preset preset(Model model, bool small) {
  // The small presets keep the encoder's width per head: 1152 / 16 and 144 / 2 are both 72, and
  // 1024 / 16 and 128 / 2 are both 64.
  const std::uint32_t encoder_heads = small ? 2 : 16;
  switch (model) {
    case Model::SiglipSo400m:
      return small ? Preset{144, 288, encoder_heads, encoder_heads, 28, false}
                   : Preset{1152, 4304, encoder_heads, encoder_heads, 378, false};
    case Model::PeCoreL14Capacity:
      return small ? Preset{128, 512, encoder_heads, 8, 28, true} : Preset{1024, 4096, encoder_heads, 8, 336, true};
  }
  ZUR_ASSERT(false, "every model has a preset");
  return {};
}

std::expected<ComputeGraph, Error> build(const Options& options, bool fused) {
  const Preset p = preset(options.vit_model, options.vit_small);
  if (options.vit_model == Model::PeCoreL14Capacity) {
    ZUR_LOG(Warn, kVitLogTarget,
            "PE capacity probe: RoPE omitted; layernorm epsilon remains 1e-6 instead of PE's 1e-5; numerical results "
            "are not PE model accuracy");
  }
  if (options.vit_batch == 0) return std::unexpected(Error::msg("--vit-batch must be nonzero"));
  if (options.vit_layers == 0) return std::unexpected(Error::msg("--vit-layers must be nonzero"));
  // A given side of 0 does not fall back to the default; it is rejected just below.
  const std::uint32_t side = options.vit_image_size.value_or(p.default_image_side);
  if (side == 0 || side % kPatchSide != 0) {
    return std::unexpected(Error::msg(fmt::format("ViT image side must be a positive multiple of {}", kPatchSide)));
  }
  // The default sides give 378 / 14 = 27 and so 729 tokens, and 336 / 14 = 24 and so 576 patches
  // plus the class token, 577. The small side of 28 gives 4 patches.
  const std::uint32_t grid = side / kPatchSide;
  // The square leaves 32 bits from a grid of 65536 on, which is an image side of 917504.
  auto tokens = zur_common::checked_mul<std::uint32_t>(grid, grid);
  // A perfect square below 2^32 leaves room for the class token; the check
  // keeps that reasoning out of the way.
  if (tokens && p.class_token) tokens = zur_common::checked_add<std::uint32_t>(*tokens, 1);
  if (!tokens) return std::unexpected(Error::msg("ViT token count overflow"));
  return encoder_graph(options, p, *tokens, fused);
}

}  // namespace quorvel::vit
