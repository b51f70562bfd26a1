// The road of the graph workloads: configure the compiler, build the graph,
// compile it or reuse the saved package, offer the exports and the phase
// replay, read the package back from its file, and inspect it or hand it to
// the device road.
#pragma once

#include <expected>
#include <iosfwd>

#include "quorvel/arguments.hpp"
#include "quorvel/graph_road_steps.hpp"
#include "quorvel/startup_values.hpp"
#include "zur-common/error.hpp"

namespace quorvel {

std::expected<void, zur_common::Error> run_graph_workload(const Arguments& arguments, const StartupValues& values,
                                                          const GraphRoadSteps& steps, std::ostream& out,
                                                          std::ostream& err);

}  // namespace quorvel
