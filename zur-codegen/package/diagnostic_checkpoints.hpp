// The checkpoints of a diagnostic build: for each graph operation the tensors
// of its mid-level values as a checkpoint after it can sample them.
#pragma once

#include <expected>
#include <vector>

#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/package/diagnostic_package.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/place/placement.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_codegen::package {

// The checkpoints of `program`'s operations, in the tile graph's operation
// order; an operation none of whose values has a shard gets none, and the
// parity counts recorded checkpoints only. Logs "recorded diagnostic tensor"
// (debug) for every tensor of a recorded checkpoint.
std::expected<std::vector<DiagnosticCheckpoint>, PackageBuildError> diagnostic_checkpoints(
    const low::LowProgram& program, const place::Placement& placement, const zur_exchange::Topology& topology);

}  // namespace zur_codegen::package
