// The two ways a graph run ends before any package is built: timing the
// expansion stages ("--benchmark-expansion") or capturing the baseline's
// exchange schedule ("--capture-exchange-schedule").
#pragma once

#include <expected>
#include <iosfwd>
#include <optional>

#include "quorvel/arguments.hpp"
#include "quorvel/compiler_configuration.hpp"
#include "quorvel/graph_road_steps.hpp"
#include "zur-common/error.hpp"

namespace quorvel {

// The run's result when an exit applies, nothing otherwise. A file that
// cannot be created fails with the bare system error.
std::optional<std::expected<void, zur_common::Error>> take_early_exit(const Arguments& arguments,
                                                                      const CompilerConfiguration& configured,
                                                                      const GraphRoadSteps& steps, std::ostream& out);

}  // namespace quorvel
