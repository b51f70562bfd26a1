// Writes the planner memory profile of one planned program into the
// configured profile directory: "{scope}-{pid}-{n}.json" and ".html", with n
// from a process-wide counter so that concurrent and repeated writes never
// share a name. Without a configured directory nothing is written.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "zur-codegen/estimate/mid/program_estimate.hpp"
#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/mid/lowering_error.hpp"
#include "zur-codegen/mid/mid_operation.hpp"
#include "zur-codegen/mid/mid_value.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"

namespace zur_codegen::estimate::memory_profile {

// The program as `resolved_region` takes it. Resolution or analysis failures
// are `InvalidImplementation` and create nothing; directory and file failures
// are `MemoryProfile` (a JSON file already written stays when the page fails).
// Logs "wrote planner memory profile" once both files exist.
std::expected<void, zur_codegen::mid::LoweringError> write(
    std::string_view scope, const graph::ComputeGraph& graph, const zur_codegen::mid::PipelineConfig& config,
    std::span<const zur_codegen::mid::MidValueId> inputs, std::span<const zur_codegen::mid::MidOperation> operations,
    std::span<const zur_codegen::mid::MidValueId> outputs, std::span<const zur_codegen::mid::MidValue> values,
    const mid::ValueCopies& copies);

}  // namespace zur_codegen::estimate::memory_profile
