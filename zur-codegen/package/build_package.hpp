// The compiler's front door for a whole package build: checks the tile count,
// compiles the device runtime once, runs the plan search (which validates
// every candidate by running the whole back end on it), writes the placement
// profile when asked, and describes the winning package's inputs and outputs
// for the host. `build_package_artifacts` is the shared core; a diagnostic
// build runs it with checkpoints compiled in and cycle profiling off.
#pragma once

#include <cstdint>
#include <expected>

#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/package/built_application.hpp"
#include "zur-codegen/package/compiled_package.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/package/package_config.hpp"

namespace zur_codegen::package {

// The winning package, the final program's per-tile work and the cycles
// package assembly estimated for the winner.
struct PackageArtifacts {
  BuiltApplication application;
  low::LowProgram program;
  std::uint64_t estimated_cycles = 0;
};

std::expected<PackageArtifacts, PackageBuildError> build_package_artifacts(const graph::ComputeGraph& graph,
                                                                           const PackageConfig& config,
                                                                           bool diagnostic);

// Inside the span "zur_codegen.package.build" with the tile count and the
// number of graph operations.
std::expected<CompiledPackage, PackageBuildError> build_package(const graph::ComputeGraph& graph,
                                                                const PackageConfig& config);

// The package's input descriptions, named by the inputs, in input order.
std::expected<std::vector<DiagnosticTensor>, PackageBuildError> package_inputs(const low::LowProgram& program,
                                                                               const place::Placement& placement,
                                                                               const zur_exchange::Topology& topology);

}  // namespace zur_codegen::package
