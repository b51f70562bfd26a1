/*
 * Appends transformer layers to a compute graph as chains of builder calls, each taking value ids
 * and giving back the id of its result. The larger blocks rest on the smaller ones: `encoder`
 * joins `norm`, `attention` and `mlp` with two residual sums, and both `attention` and `mlp` end
 * in a `dense`. The first builder call that fails ends the block, and its error passes up through
 * the callers unchanged. Nothing here takes back what was appended before the failure.
 */
#include "quorvel/vit/blocks.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

namespace quorvel::vit {

namespace graph = zur_codegen::graph;
using graph::ComputeGraph;
using graph::TensorShape;
using graph::ValueId;

namespace {

std::string vit_parameter_name(std::string_view name, std::string_view suffix) {
  return fmt::format("vit.{}.{}", name, suffix);
}

std::string vit_block_name(std::string_view name, std::string_view part) { return fmt::format("{}.{}", name, part); }

}  // namespace

BlockResult dense(ComputeGraph& graph, ValueId x, std::string_view name, std::uint32_t in, std::uint32_t out) {
  auto weight = graph.parameter(vit_parameter_name(name, "weight"), TensorShape{in, out});
  if (!weight) return weight;
  // The two leading ones let a single bias row serve all images and tokens of a [batch, tokens,
  // out] value.
  auto bias = graph.parameter(vit_parameter_name(name, "bias"), TensorShape{1, 1, out});
  if (!bias) return bias;
  auto y = graph.gemm(x, *weight);
  if (!y) return y;
  return graph.add(*y, *bias);
}

BlockResult norm(ComputeGraph& graph, ValueId x, std::string_view name, std::uint32_t width) {
  auto scale = graph.parameter(vit_parameter_name(name, "scale"), TensorShape{1, 1, width});
  if (!scale) return scale;
  auto bias = graph.parameter(vit_parameter_name(name, "bias"), TensorShape{1, 1, width});
  if (!bias) return bias;
  return graph.layer_norm(x, *scale, *bias);
}

BlockResult mlp(ComputeGraph& graph, ValueId x, std::string_view name, std::uint32_t width, std::uint32_t hidden) {
  auto up = dense(graph, x, vit_block_name(name, "up"), width, hidden);
  if (!up) return up;
  auto activated = graph.gelu(*up);
  if (!activated) return activated;
  // The way back to `width` gives the result the shape of `x`, which callers rely on when they add
  // it to a residual.
  return dense(graph, *activated, vit_block_name(name, "down"), hidden, width);
}

BlockResult attention(ComputeGraph& graph, ValueId query_input, ValueId key_value_input, std::string_view name,
                      std::uint32_t width, std::uint32_t heads, bool fused) {
  // Query, key and value in that order.
  std::array<ValueId, 3> projected{};
  if (fused) {
    // Ids are compared, not contents: two separate values holding equal numbers still take the
    // "kv" path.
    const bool self = query_input == key_value_input;
    // The preset widths are far below a third of the 32-bit range.
    const std::uint32_t columns = (self ? 3 : 2) * width;
    // For width 128 the shared weight is [128, 384] in self-attention and [128, 256] otherwise.
    auto projection = dense(graph, key_value_input, vit_block_name(name, self ? "qkv" : "kv"), width, columns);
    if (!projection) return projection;
    if (self) {
      auto query = graph.slice(*projection, graph::AxisSlice{.axis = 2, .start = 0, .length = width});
      if (!query) return query;
      projected[0] = *query;
    } else {
      auto query = dense(graph, query_input, vit_block_name(name, "query"), width, width);
      if (!query) return query;
      projected[0] = *query;
    }
    // The query fills the first `width` columns only in the self case, so the key starts behind it
    // there and at 0 otherwise. With width 128, key and value start at 128 and 256 in "qkv", and
    // at 0 and 128 in "kv".
    const std::uint32_t key_start = self ? width : 0;
    auto key = graph.slice(*projection, graph::AxisSlice{.axis = 2, .start = key_start, .length = width});
    if (!key) return key;
    projected[1] = *key;
    auto value = graph.slice(*projection, graph::AxisSlice{.axis = 2, .start = key_start + width, .length = width});
    if (!value) return value;
    projected[2] = *value;
  } else {
    constexpr std::array<std::string_view, 3> kParts = {"query", "key", "value"};
    // Key and value read the same input through separate weights; only the query may come from
    // elsewhere.
    const std::array<ValueId, 3> sources = {query_input, key_value_input, key_value_input};
    for (std::size_t i = 0; i < 3; ++i) {
      auto part = dense(graph, sources[i], vit_block_name(name, kParts[i]), width, width);
      if (!part) return part;
      projected[i] = *part;
    }
  }
  std::array<ValueId, 3> split{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto part = graph.split_heads(projected[i], heads);
    if (!part) return part;
    split[i] = *part;
  }
  auto attended = graph.flash_attention(split[0], split[1], split[2]);
  if (!attended) return attended;
  // The inverse of split_heads: the heads go back into the channel axis.
  auto merged = graph.view(*attended, graph::view::AxisFactorView{
                                          .split_axis = 2, .merge_axis = 0, .factor = heads, .reversed = true});
  if (!merged) return merged;
  return dense(graph, *merged, vit_block_name(name, "output"), width, width);
}

BlockResult encoder(ComputeGraph& graph, ValueId x, std::uint32_t width, std::uint32_t hidden, std::uint32_t heads,
                    bool fused) {
  auto normed = norm(graph, x, "encoder.attention_norm", width);
  if (!normed) return normed;
  auto attended = attention(graph, *normed, *normed, "encoder.attention", width, heads, fused);
  if (!attended) return attended;
  // The sum takes `x` itself, not its normed form, so the residual path bypasses the norm. The
  // second sum does the same with `residual`.
  auto residual = graph.add(x, *attended);
  if (!residual) return residual;
  auto mlp_input = norm(graph, *residual, "encoder.mlp_norm", width);
  if (!mlp_input) return mlp_input;
  auto transformed = mlp(graph, *mlp_input, "encoder.mlp", width, hidden);
  if (!transformed) return transformed;
  return graph.add(*residual, *transformed);
}

}  // namespace quorvel::vit
