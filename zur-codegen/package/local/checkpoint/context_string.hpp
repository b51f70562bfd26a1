// The identity of a plan search: the graph's debug text, the configuration's
// with the settings that may change between resumed runs neutralised (step
// budget, checkpoint paths, memory-profile directory, exchange diagnostics)
// and the caller's tile mapping, one per line. A checkpoint is usable only
// under the same string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"

namespace zur_codegen::package::local::checkpoint {

// The mapping reads "None" or "Some([0, 1, 2])".
std::string context_string(const graph::ComputeGraph& graph, const mid::PipelineConfig& config,
                           const std::optional<std::vector<std::uint16_t>>& tile_mapping);

}  // namespace zur_codegen::package::local::checkpoint
