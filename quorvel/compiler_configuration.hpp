// Turns the parsed options into what the compiler is given: the workload's
// graph and the package configuration around the compiler configuration,
// filled in a fixed order of twenty steps so that later steps (the FP8 scale,
// calibration) see and override what the workload chose.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>

#include "quorvel/arguments.hpp"
#include "quorvel/startup_values.hpp"
#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"
#include "zur-codegen/package/package_config.hpp"
#include "zur-common/error.hpp"

namespace quorvel {

// The graph builders and configuration steps that live elsewhere; the
// defaults call them, tests put stand-ins in.
struct ConfigurationSteps {
  std::function<std::expected<zur_codegen::graph::ComputeGraph, zur_common::Error>(const vit::Options& options,
                                                                                   bool fused)>
      build_vit;
  std::function<std::expected<void, zur_common::Error>(const zur_codegen::graph::ComputeGraph& graph,
                                                       zur_codegen::mid::PipelineConfig& config,
                                                       const std::filesystem::path& calibration)>
      calibrate;

  ConfigurationSteps();
};

struct CompilerConfiguration {
  zur_codegen::graph::ComputeGraph graph;
  zur_codegen::package::PackageConfig package;
};

// Errors: "tile SRAM budget overflow", "exchange table budget overflow",
// "FP8 operand scale must be in -16..=15 so the product scale fits the ISA",
// "runtime source has no parent directory"; a tile mapping that cannot be
// read or parsed fails with that error alone; graph builder and calibration
// errors pass through.
std::expected<CompilerConfiguration, zur_common::Error> configure_compiler(const Arguments& arguments,
                                                                           const StartupValues& values,
                                                                           const ConfigurationSteps& steps);

}  // namespace quorvel
