// Takes the GEMM precisions of a graph from a calibration file, so that a
// fixture run compiles with the scales the calibration measured.
#pragma once

#include <expected>
#include <filesystem>

#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"
#include "zur-common/error.hpp"

namespace quorvel::reference_fixture {

std::expected<void, zur_common::Error> configure(const zur_codegen::graph::ComputeGraph& graph,
                                                 zur_codegen::mid::PipelineConfig& config,
                                                 const std::filesystem::path& calibration);

}  // namespace quorvel::reference_fixture
