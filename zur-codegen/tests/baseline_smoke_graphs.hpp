// The smoke workloads the planner is exercised on end to end: one GEMM of a
// host input by a parameter, a two-layer GEMM/GELU stack, and one flash
// attention over four heads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/mid/layout/layout.hpp"
#include "zur-codegen/mid/layout/precision.hpp"
#include "zur-codegen/mid/layout/tensor_format.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"

namespace baseline_smoke {

using namespace zur_codegen;

struct Workload {
  graph::ComputeGraph graph;
  mid::PipelineConfig config;
};

inline mid::layout::TensorFormat f16_format(mid::layout::Layout layout) {
  return mid::layout::TensorFormat{mid::layout::Precision{mid::layout::Precision::F16{}}, std::move(layout)};
}

// "left" [1, T, 64] by "right" [1, 64, 64 T].
inline Workload gemm_smoke(std::uint16_t tiles) {
  Workload w{.graph = {}, .config = mid::PipelineConfig(tiles)};
  const auto left = *w.graph.host_input("left", graph::TensorShape{1, tiles, 64});
  const auto right = *w.graph.parameter("right", graph::TensorShape{1, 64, 64u * tiles});
  const auto product = *w.graph.gemm(left, right);
  (void)w.graph.set_outputs({product});
  w.config = std::move(w.config)
                 .with_input(left, f16_format(mid::layout::Layout::amp_left(64, tiles)))
                 .with_input(right, f16_format(mid::layout::Layout::block_major_matrix(64, tiles)));
  return w;
}

// "left" [T, 64] through gemm -> gelu -> gemm -> gelu with "right.0" and "right.1" [64, 64].
inline Workload mlp_smoke(std::uint16_t tiles) {
  Workload w{.graph = {}, .config = mid::PipelineConfig(tiles)};
  const auto left = *w.graph.host_input("left", graph::TensorShape{tiles, 64});
  const auto right0 = *w.graph.parameter("right.0", graph::TensorShape{64, 64});
  const auto right1 = *w.graph.parameter("right.1", graph::TensorShape{64, 64});
  const auto hidden = *w.graph.gelu(*w.graph.gemm(left, right0));
  const auto out = *w.graph.gelu(*w.graph.gemm(hidden, right1));
  (void)w.graph.set_outputs({out});
  w.config = std::move(w.config)
                 .with_input(left, f16_format(mid::layout::Layout::amp_left(64, tiles)))
                 .with_input(right0, f16_format(mid::layout::Layout::block_major_matrix(64, tiles)))
                 .with_input(right1, f16_format(mid::layout::Layout::block_major_matrix(64, tiles)));
  return w;
}

// Four heads of width 72: 17 query rows and 19 key and value rows per head,
// one flash attention, planned without catalogue and without streamed conversions.
inline Workload attention_smoke(std::uint16_t tiles) {
  Workload w{.graph = {}, .config = mid::PipelineConfig(tiles)};
  const auto query = *w.graph.host_input("query", graph::TensorShape{4, 17, 72});
  const auto key = *w.graph.host_input("key", graph::TensorShape{4, 19, 72});
  const auto value = *w.graph.host_input("value", graph::TensorShape{4, 19, 72});
  const auto out = *w.graph.flash_attention(query, key, value);
  (void)w.graph.set_outputs({out});
  const auto query_rows = static_cast<std::uint16_t>(std::min(tiles / 4, 17));
  w.config = std::move(w.config)
                 .with_input(query, f16_format(mid::layout::Layout::attention_output(4, query_rows)))
                 .with_input(key, f16_format(mid::layout::Layout::attention_output(4, 1)))
                 .with_input(value, f16_format(mid::layout::Layout::attention_output(4, 1)));
  w.config.operator_candidates.clear();
  w.config.conversion_streaming = mid::ConversionStreamingPolicy::Never;
  return w;
}

}  // namespace baseline_smoke
