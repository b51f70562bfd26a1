// The compute graph of each graph workload, written by hand with the graph
// builder, together with the workload's adjustments of the compiler
// configuration: fixed input formats, automatic input precisions, profiling
// and filters of the operator catalogue. Value and operation ids follow the
// order in which each graph is written, so that order is part of the graph's
// identity and must not change.
#pragma once

#include <expected>

#include "quorvel/arguments.hpp"
#include "quorvel/startup_values.hpp"
#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"
#include "zur-common/error.hpp"

namespace quorvel {

// The graph of `arguments.workload`, with `config` (filled from the options)
// adjusted for it. "diagnostic" gives the empty graph and leaves `config`
// alone. "siglip-vit-benchmark" and "exchange-stress" have builders of their
// own and must not be passed. Builder errors pass through unchanged.
std::expected<zur_codegen::graph::ComputeGraph, zur_common::Error> build_workload_graph(
    const Arguments& arguments, const StartupValues& values, zur_codegen::mid::PipelineConfig& config);

}  // namespace quorvel
