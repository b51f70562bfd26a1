// Measures the front half of the compiler on one graph without placement,
// exchange scheduling, kernels or packaging: baseline planning with the
// plain, unmemoised cost model, tile expansion, the footprint estimate and
// the per-tile projection, each timed alone, with the process's memory
// sampled after each stage.
#pragma once

#include <expected>

#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"
#include "zur-codegen/package/benchmark/expansion_benchmark.hpp"
#include "zur-codegen/package/package_build_error.hpp"

namespace zur_codegen::package::benchmark {

// `use_cache` false expands with a disabled cache that stores nothing.
// Fails with `Mid` when planning fails and with `Low` when expansion or the
// footprint estimate does; no partial record. Logs "benchmarked mid-to-low
// expansion" with `expand_ms` and `tile_lists_ms`.
std::expected<ExpansionBenchmark, PackageBuildError> benchmark_mid_expansion(const graph::ComputeGraph& graph,
                                                                             const mid::PipelineConfig& config,
                                                                             bool use_cache);

}  // namespace zur_codegen::package::benchmark
