// The exchange input of the plain baseline plan, without building a package:
// the graph planned with the planner's own choices (no plan search), expanded
// and placed, and the exchange-schedule snapshot of that placed program, for
// the test driver to write out and study elsewhere. Needs no device toolchain.
#pragma once

#include <expected>

#include "zur-codegen/exchange/exchange_schedule_snapshot.hpp"
#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/package/package_config.hpp"

namespace zur_codegen::package {

std::expected<exchange::ExchangeScheduleSnapshot, PackageBuildError> capture_exchange_baseline(
    const graph::ComputeGraph& graph, const PackageConfig& config);

}  // namespace zur_codegen::package
