/*
 * Builds the compute graph of the chosen workload and, beside it, fills the pipeline configuration
 * that goes with that graph. `build_workload_graph` picks one builder, which declares inputs and
 * parameters, appends the operations, sets the output and then records a layout or a precision for
 * the input ids it got back. Those ids tie the two results together, so the configuration is
 * meaningful only with the graph returned by the same call. Benchmarks with more than one block
 * write the block once as a repeat body fed by sequences of per-block weights.
 */
#include "quorvel/workload_graph.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "quorvel/benchmark_shapes.hpp"
#include "zur-common/checked.hpp"
#include "zur-codegen/mid/layout/layout.hpp"

namespace quorvel {
namespace {

namespace graph = zur_codegen::graph;
namespace mid = zur_codegen::mid;
namespace layout = zur_codegen::mid::layout;
using graph::ComputeGraph;
using graph::GraphError;
using graph::ValueId;
using zur_common::Error;

using Built = std::expected<ComputeGraph, Error>;

std::unexpected<Error> failure(const GraphError& error) { return std::unexpected(zur_common::chain_of(error)); }
// Two overloads, so that builder errors and plain messages both leave a function as `return
// failure(...)`.
std::unexpected<Error> failure(std::string message) { return std::unexpected(Error::msg(std::move(message))); }

const layout::Precision kF16{layout::Precision::F16{}};
const layout::Precision kF32{layout::Precision::F32{}};

layout::TensorFormat f16(layout::Layout layout) { return layout::TensorFormat{kF16, std::move(layout)}; }

void fix_input(mid::PipelineConfig& config, ValueId value, layout::Layout layout) {
  // The configuration is moved into `with_input` and the result assigned back, so the caller's
  // object collects the settings one call after another.
  config = std::move(config).with_input(value, f16(std::move(layout)));
}

// Gives the value a precision but no layout, where `fix_input` settles both.
void make_automatic(mid::PipelineConfig& config, ValueId value, const layout::Precision& precision) {
  config = std::move(config).with_automatic_input(value, precision);
}

// Host input "left" [B, T, 64] by parameter "right" [1, 64, 64 T].
Built gemm_smoke(std::uint16_t tiles, std::uint32_t batch, mid::PipelineConfig& config) {
  ComputeGraph g;
  auto left = g.host_input("left", graph::TensorShape{batch, tiles, 64});
  if (!left) return failure(left.error());
  // The leading 1 lets one weight serve every batch entry. With 4 tiles and batch 3, [3, 4, 64] by
  // [1, 64, 256] gives [3, 4, 256].
  auto right = g.parameter("right", graph::TensorShape{1, 64, 64u * tiles});
  if (!right) return failure(right.error());
  auto out = g.gemm(*left, *right);
  if (!out) return failure(out.error());
  if (auto set = g.set_outputs({*out}); !set) return failure(set.error());
  fix_input(config, *left, layout::Layout::amp_left(64, tiles));
  fix_input(config, *right, layout::Layout::block_major_matrix(64, tiles));
  return g;
}

// "left" [T, 64] through GEMM, GeLU, GEMM, GeLU with "right.0" and "right.1" [64, 64].
Built mlp_smoke(std::uint16_t tiles, mid::PipelineConfig& config) {
  ComputeGraph g;
  auto left = g.host_input("left", graph::TensorShape{tiles, 64});
  if (!left) return failure(left.error());
  auto right0 = g.parameter("right.0", graph::TensorShape{64, 64});
  if (!right0) return failure(right0.error());
  auto right1 = g.parameter("right.1", graph::TensorShape{64, 64});
  if (!right1) return failure(right1.error());
  auto h0 = g.gemm(*left, *right0);
  if (!h0) return failure(h0.error());
  auto g0 = g.gelu(*h0);
  if (!g0) return failure(g0.error());
  auto h1 = g.gemm(*g0, *right1);
  if (!h1) return failure(h1.error());
  auto out = g.gelu(*h1);
  if (!out) return failure(out.error());
  if (auto set = g.set_outputs({*out}); !set) return failure(set.error());
  // Only the three inputs get a fixed layout; nothing is recorded here for the values between the
  // operations.
  fix_input(config, *left, layout::Layout::amp_left(64, tiles));
  fix_input(config, *right0, layout::Layout::block_major_matrix(64, tiles));
  fix_input(config, *right1, layout::Layout::block_major_matrix(64, tiles));
  return g;
}

// Exact non-causal attention of 4 heads; its plans come from the attention
// implementation alone, so the catalogue is emptied.
Built attention_smoke(std::uint16_t tiles, bool profiling, mid::PipelineConfig& config) {
  constexpr std::uint16_t kMinimumTiles = 4;
  // With fewer than 4 tiles, `tiles / 4` below would be 0 and the query would be laid out over no
  // rows.
  if (tiles < kMinimumTiles) return failure(fmt::format("attention workload requires at least {} tiles", kMinimumTiles));
  ComputeGraph g;
  // The first dimension holds the 4 heads, already split. Query length 17 and key length 19 differ
  // on purpose of shape, while key and value must agree in length.
  auto query = g.host_input("query", graph::TensorShape{4, 17, 72});
  if (!query) return failure(query.error());
  auto key = g.host_input("key", graph::TensorShape{4, 19, 72});
  if (!key) return failure(key.error());
  auto value = g.host_input("value", graph::TensorShape{4, 19, 72});
  if (!value) return failure(value.error());
  auto out = g.flash_attention(*query, *key, *value);
  if (!out) return failure(out.error());
  if (auto set = g.set_outputs({*out}); !set) return failure(set.error());
  // One row part for every 4 tiles, matching the 4 heads, and at most one for each of the 17 query
  // rows: 4 tiles give 1, 32 give 8, and 68 or more give 17.
  const auto query_rows = static_cast<std::uint16_t>(std::min(tiles / 4, 17));
  fix_input(config, *query, layout::Layout::attention_output(4, query_rows));
  fix_input(config, *key, layout::Layout::attention_output(4, 1));
  fix_input(config, *value, layout::Layout::attention_output(4, 1));
  config.operator_candidates.clear();
  config.conversion_streaming = mid::ConversionStreamingPolicy::Never;
  config.profiling = profiling;
  return g;
}

Built gemm_benchmark(const Arguments& a, bool profiling, mid::PipelineConfig& config) {
  // The shape is checked before anything is appended, so a bad one leaves `config` untouched.
  if (auto valid = validate_benchmark_shape(a.benchmark_rows, a.benchmark_inner, a.benchmark_columns); !valid) {
    return std::unexpected(valid.error());
  }
  ComputeGraph g;
  auto left = g.host_input("left", graph::TensorShape{a.benchmark_rows, a.benchmark_inner});
  if (!left) return failure(left.error());
  auto right = g.parameter("right", graph::TensorShape{a.benchmark_inner, a.benchmark_columns});
  if (!right) return failure(right.error());
  auto out = g.gemm(*left, *right);
  if (!out) return failure(out.error());
  if (auto set = g.set_outputs({*out}); !set) return failure(set.error());
  config.profiling = profiling;
  make_automatic(config, *left, kF16);
  make_automatic(config, *right, kF16);
  return g;
}

// gemm(gelu(gemm(x, up)), down) on the graph or inside a repeat body.
template <class Builder>
std::expected<ValueId, GraphError> dense_gelu_dense(Builder& b, ValueId x, ValueId up, ValueId down) {
  auto hidden = b.gemm(x, up);
  if (!hidden) return hidden;
  auto activated = b.gelu(*hidden);
  if (!activated) return activated;
  return b.gemm(*activated, down);
}

// One repeat over the blocks' up and down weights, carrying the activations.
std::expected<ValueId, GraphError> repeated_mlp(ComputeGraph& g, ValueId left, const std::vector<ValueId>& ups,
                                                const std::vector<ValueId>& downs) {
  auto up_sequence = g.value_sequence("MLP up weights", ups);
  if (!up_sequence) return std::unexpected(up_sequence.error());
  auto down_sequence = g.value_sequence("MLP down weights", downs);
  if (!down_sequence) return std::unexpected(down_sequence.error());
  // The order of the two sequences fixes the meaning of `iterated` in the body: 0 is the up weight
  // and 1 the down weight. The repeat count is the length of `ups`, so `downs` must be just as
  // long.
  auto results = g.repeat(static_cast<std::uint32_t>(ups.size()), {left}, {}, {*up_sequence, *down_sequence},
                          [](graph::RegionBuilder& b, const graph::RepeatArguments& args)
                              -> std::expected<std::vector<ValueId>, GraphError> {
                            // `carried[0]` is `left` in the first round and the previous block's
                            // result afterwards. The down weight brings the last axis back to its
                            // old size, so the carried shape stays the same.
                            auto y = dense_gelu_dense(b, args.carried[0], args.iterated[0], args.iterated[1]);
                            if (!y) return std::unexpected(y.error());
                            return std::vector<ValueId>{*y};
                          });
  if (!results) return std::unexpected(results.error());
  return results->front();
}

// Dense-GeLU-Dense blocks; more than one block is one structured repeat.
Built siglip_mlp_benchmark(const Arguments& a, std::uint32_t hidden, bool profiling, mid::PipelineConfig& config) {
  const std::uint32_t blocks = a.mlp_blocks;
  if (auto valid = validate_mlp_benchmark_shape(a.mlp_batch, a.mlp_tokens, a.mlp_dim, hidden); !valid) {
    return std::unexpected(valid.error());
  }
  // Without a block both weight lists would be empty and the repeat would have nothing to run
  // over.
  if (blocks == 0) return failure("--mlp-blocks must be nonzero");
  ComputeGraph g;
  auto left = g.host_input("left", graph::TensorShape{a.mlp_batch, a.mlp_tokens, a.mlp_dim});
  if (!left) return failure(left.error());
  std::vector<ValueId> ups;
  std::vector<ValueId> downs;
  for (std::uint32_t block = 0; block < blocks; ++block) {
    // Up and down weights are created in turn, block by block, so the parameter order is up 0,
    // down 0, up 1, down 1. Changing the loop changes the ids.
    auto up = g.parameter(mlp_weight_name(blocks, block, 0), graph::TensorShape{1, a.mlp_dim, hidden});
    if (!up) return failure(up.error());
    ups.push_back(*up);
    auto down = g.parameter(mlp_weight_name(blocks, block, 1), graph::TensorShape{1, hidden, a.mlp_dim});
    if (!down) return failure(down.error());
    downs.push_back(*down);
  }

  // The single block is written directly into the graph, which makes `front()` the only weight of
  // each list.
  auto out = blocks == 1 ? dense_gelu_dense(g, *left, ups.front(), downs.front()) : repeated_mlp(g, *left, ups, downs);
  if (!out) return failure(out.error());
  if (auto set = g.set_outputs({*out}); !set) return failure(set.error());
  config.profiling = profiling;
  make_automatic(config, *left, kF16);
  for (ValueId up : ups) make_automatic(config, up, kF16);
  for (ValueId down : downs) make_automatic(config, down, kF16);
  return g;
}

// The query, key and value projections of `x` (one fused projection sliced
// in three, or three), then attention over `heads` heads.
template <class Builder>
std::expected<ValueId, GraphError> projected_attention(Builder& b, ValueId x, const std::vector<ValueId>& weights,
                                                       std::uint32_t width, std::uint32_t heads) {
  std::array<ValueId, 3> qkv{};
  // The number of weights selects the form: one means a fused projection, otherwise three are read
  // in the order query, key, value.
  if (weights.size() == 1) {
    auto fused = b.gemm(x, weights[0]);
    if (!fused) return fused;
    for (std::uint32_t i = 0; i < 3; ++i) {
      // The fused columns lie side by side in the same order. With width 1152 the slices start at
      // 0, 1152 and 2304.
      auto part = b.slice(*fused, graph::AxisSlice{.axis = 2, .start = i * width, .length = width});
      if (!part) return part;
      qkv[i] = *part;
    }
  } else {
    for (std::size_t i = 0; i < 3; ++i) {
      auto part = b.gemm(x, weights[i]);
      if (!part) return part;
      qkv[i] = *part;
    }
  }
  std::array<ValueId, 3> split{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto part = b.split_heads(qkv[i], heads);
    if (!part) return part;
    split[i] = *part;
  }
  return b.flash_attention(split[0], split[1], split[2]);
}

std::expected<ValueId, GraphError> single_attention_block(ComputeGraph& g, ValueId input,
                                                          const std::vector<std::vector<ValueId>>& weights,
                                                          std::uint32_t width, std::uint32_t heads) {
  std::vector<ValueId> block_weights;
  // Each inner list belongs to one weight name, so its first entry is that name's weight for block
  // 0.
  for (const auto& list : weights) block_weights.push_back(list.front());
  return projected_attention(g, input, block_weights, width, heads);
}

// One repeat over the blocks' weights (one sequence per weight name),
// carrying the attention result with its heads split; each block merges the
// heads back before projecting.
std::expected<ValueId, GraphError> repeated_attention(ComputeGraph& g, ValueId input,
                                                      const std::vector<std::vector<ValueId>>& weights,
                                                      std::uint32_t width, std::uint32_t heads) {
  // A block returns its result with the heads split, so the input is split once here to give the
  // first round the same form as the later ones. The body undoes it straight away.
  auto split = g.split_heads(input, heads);
  if (!split) return split;
  std::vector<graph::ValueSequenceId> sequences;
  for (std::size_t n = 0; n < weights.size(); ++n) {
    // Sequence n holds weight name n over all blocks, so the body receives its weights in name
    // order.
    auto sequence = g.value_sequence(fmt::format("attention weights {}", n), weights[n]);
    if (!sequence) return std::unexpected(sequence.error());
    sequences.push_back(*sequence);
  }
  auto results = g.repeat(static_cast<std::uint32_t>(weights.front().size()), {*split}, {}, sequences,
                          [width, heads](graph::RegionBuilder& b, const graph::RepeatArguments& args)
                              -> std::expected<std::vector<ValueId>, GraphError> {
                            const graph::view::AxisFactorView merge_heads{
                                .split_axis = 2, .merge_axis = 0, .factor = heads, .reversed = true};
                            // The reversed view folds the head factor from axis 0 back into axis
                            // 2. With 16 heads, the 72 channels per head become 1152 again, the
                            // width that the projection weights expect.
                            auto x = b.view(args.carried[0], merge_heads);
                            if (!x) return std::unexpected(x.error());
                            // `iterated` has one entry per sequence, so its size, 1 or 3, carries
                            // the fused choice into the body without a flag.
                            auto y = projected_attention(b, *x, args.iterated, width, heads);
                            if (!y) return std::unexpected(y.error());
                            return std::vector<ValueId>{*y};
                          });
  if (!results) return std::unexpected(results.error());
  return results->front();
}

// Self-attention over 729 tokens of width 72 per head; more than one block
// is one structured repeat over per-block weights.
Built siglip_attention_benchmark(const Arguments& a, bool profiling, mid::PipelineConfig& config) {
  const std::uint32_t batch = a.attention_batch;
  const std::uint32_t heads = a.attention_heads;
  const std::uint32_t blocks = a.attention_blocks;
  // Fixing 72 channels per head makes the width follow from the head count: 16 heads give 1152.
  const auto width = zur_common::checked_mul<std::uint32_t>(72, heads);
  if (!width) return failure("attention model width overflow");
  const std::uint32_t w = *width;
  ComputeGraph g;
  auto input = g.host_input("input", graph::TensorShape{batch, 729, w});
  if (!input) return failure(input.error());

  const std::vector<std::string> names =
      a.fuse_qkv ? std::vector<std::string>{"qkv"} : std::vector<std::string>{"query", "key", "value"};
  const std::uint32_t factor = a.fuse_qkv ? 3 : 1;
  // Per weight name, the weights of every block in block order.
  std::vector<std::vector<ValueId>> weights(names.size());
  // Parameters are created block by block but stored by name. Two unfused blocks are made as
  // query.0, key.0, value.0, query.1 and so on, while `weights[0]` collects query.0 and query.1.
  for (std::uint32_t block = 0; block < blocks; ++block) {
    for (std::size_t n = 0; n < names.size(); ++n) {
      // Checked apart from the width, since three times a width that fits in 32 bits may not fit
      // itself.
      const auto columns = zur_common::checked_mul<std::uint32_t>(w, factor);
      if (!columns) return failure("QKV width overflow");
      const auto name =
          blocks == 1 ? fmt::format("{}.weight", names[n]) : fmt::format("{}.{}.weight", names[n], block);
      auto weight = g.parameter(name, graph::TensorShape{w, *columns});
      if (!weight) return failure(weight.error());
      make_automatic(config, *weight, kF16);
      weights[n].push_back(*weight);
    }
  }

  auto out = blocks == 1 ? single_attention_block(g, *input, weights, w, heads)
                         : repeated_attention(g, *input, weights, w, heads);
  if (!out) return failure(out.error());
  if (auto set = g.set_outputs({*out}); !set) return failure(set.error());

  // With several blocks the input, once its heads are split, is the first carried value of the
  // repeat, and it is requested in F32; a single block takes it in F16.
  make_automatic(config, *input, blocks == 1 ? kF16 : kF32);
  // Removes the GEMM candidates whose multiply precision is not F16, whether they are parallel
  // placeholders or concrete plans. Candidates for other operators stay, as the predicate is false
  // for them.
  std::erase_if(config.operator_candidates, [](const mid::catalogue::OperatorCandidate& candidate) {
    if (const auto* placeholder = std::get_if<mid::catalogue::OperatorCandidate::ParallelGemm>(&candidate.value)) {
      return placeholder->multiply != kF16;
    }
    // `std::get` throws if the candidate is neither a placeholder nor concrete, so a further kind
    // of candidate needs its own branch before this line.
    const auto& concrete = std::get<mid::catalogue::ConcreteOperatorCandidate>(candidate.value);
    const auto* gemm = std::get_if<mid::op::MidOperator::Gemm>(&concrete.plan.op.value);
    return gemm != nullptr && gemm->multiply != kF16;
  });
  config.profiling = profiling;
  return g;
}

}  // namespace

// `config` is changed in place. A builder that fails midway can leave some of its settings behind,
// so after an error the configuration should not be reused for another graph.
Built build_workload_graph(const Arguments& arguments, const StartupValues& values, mid::PipelineConfig& config) {
  const std::uint16_t tiles = values.tile_count;
  // Only the attention and benchmark builders receive this; for the GEMM and MLP smoke graphs
  // `config.profiling` stays as the caller set it.
  const bool profiling = !arguments.no_profile;
  switch (arguments.workload) {
    case Workload::Diagnostic:
      // The empty graph is a valid result here, and `config` stays as it came in.
      return ComputeGraph{};
    case Workload::GemmSmoke:
      return gemm_smoke(tiles, 1, config);
    case Workload::BatchedGemmSmoke:
      return gemm_smoke(tiles, 3, config);
    case Workload::MlpSmoke:
      return mlp_smoke(tiles, config);
    case Workload::AttentionSmoke:
      return attention_smoke(tiles, profiling, config);
    case Workload::GemmBenchmark:
      return gemm_benchmark(arguments, profiling, config);
    case Workload::SiglipMlpBenchmark:
      return siglip_mlp_benchmark(arguments, values.mlp_hidden_width, profiling, config);
    case Workload::SiglipAttentionBenchmark:
      return siglip_attention_benchmark(arguments, profiling, config);
    // These two must not reach this function: they break out of the switch and run into the
    // assertion.
    case Workload::SiglipVitBenchmark:
    case Workload::ExchangeStress:
      break;
  }
  ZUR_ASSERT(false, "this workload has a graph builder of its own");
  return ComputeGraph{};
}

}  // namespace quorvel
