// The building blocks of the ViT encoder graph: dense layers, layer norms,
// the GeLU MLP, multi-head attention and one pre-norm encoder layer. Each
// appends its parameters and operations to a graph and returns the value it
// computes; parameters are named "vit." + the block's dotted name + a suffix
// (".weight", ".bias", ".scale"), in the order the blocks create them, so the
// order of calls fixes the graph's ids.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/graph/graph_error.hpp"

namespace quorvel::vit {

using BlockResult = std::expected<zur_codegen::graph::ValueId, zur_codegen::graph::GraphError>;

// gemm(x, "vit.{name}.weight" [in, out]) + "vit.{name}.bias" [1, 1, out].
BlockResult dense(zur_codegen::graph::ComputeGraph& graph, zur_codegen::graph::ValueId x, std::string_view name,
                  std::uint32_t in, std::uint32_t out);

// layer_norm(x, "vit.{name}.scale" [1, 1, width], "vit.{name}.bias" [1, 1, width]).
BlockResult norm(zur_codegen::graph::ComputeGraph& graph, zur_codegen::graph::ValueId x, std::string_view name,
                 std::uint32_t width);

// dense "{name}.up" (width -> hidden), GeLU, dense "{name}.down" (hidden -> width).
BlockResult mlp(zur_codegen::graph::ComputeGraph& graph, zur_codegen::graph::ValueId x, std::string_view name,
                std::uint32_t width, std::uint32_t hidden);

// Non-causal attention of `query_input` over `key_value_input` in `heads`
// heads, followed by the output projection "{name}.output". Unfused, the
// projections are "{name}.query", "{name}.key" and "{name}.value". Fused,
// self-attention (the two inputs the same value) projects once through
// "{name}.qkv" [width, 3 width] and slices query, key and value from it;
// otherwise keys and values share "{name}.kv" [width, 2 width] and the query
// keeps its own projection.
BlockResult attention(zur_codegen::graph::ComputeGraph& graph, zur_codegen::graph::ValueId query_input,
                      zur_codegen::graph::ValueId key_value_input, std::string_view name, std::uint32_t width,
                      std::uint32_t heads, bool fused);

// One pre-norm layer: x + attention(norm(x)), then that plus mlp(norm(it)),
// with the blocks named under "encoder.".
BlockResult encoder(zur_codegen::graph::ComputeGraph& graph, zur_codegen::graph::ValueId x, std::uint32_t width,
                    std::uint32_t hidden, std::uint32_t heads, bool fused);

}  // namespace quorvel::vit
