// Compiles the workload's package (normally, or with diagnostic checkpoints)
// and writes it to the package path, or builds nothing when a saved package is
// reused. The package file is written once, before any export, replay or
// device access, so that it survives a later failure.
#pragma once

#include <expected>
#include <optional>

#include "quorvel/arguments.hpp"
#include "quorvel/compiler_configuration.hpp"
#include "quorvel/graph_road_steps.hpp"
#include "zur-codegen/package/compiled_package.hpp"
#include "zur-codegen/package/diagnostic_package.hpp"
#include "zur-common/error.hpp"

namespace quorvel {

// At most one is held: the compiled package of a normal build, whose storage
// maps the runners and exports read, or the checkpoint package.
struct BuiltPackages {
  std::optional<zur_codegen::package::CompiledPackage> compiled;
  std::optional<zur_codegen::package::DiagnosticPackage> diagnostic;
};

// A reference fixture is checked against the graph before anything is compiled.
std::expected<BuiltPackages, zur_common::Error> build_or_reuse(const Arguments& arguments,
                                                               const CompilerConfiguration& configured,
                                                               const GraphRoadSteps& steps);

}  // namespace quorvel
