// A package built exactly like an ordinary one but with a diagnostic
// checkpoint after each graph operation and without cycle profiling, returned
// with the description of every tensor each checkpoint can sample.
#pragma once

#include <expected>

#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/package/diagnostic_package.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/package/package_config.hpp"

namespace zur_codegen::package {

std::expected<DiagnosticPackage, PackageBuildError> build_diagnostic_package(const graph::ComputeGraph& graph,
                                                                             const PackageConfig& config);

}  // namespace zur_codegen::package
