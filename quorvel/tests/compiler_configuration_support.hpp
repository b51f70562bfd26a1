// The compiler's configuration as the program derives it from its command
// line, with the stand-in SDK and the tree's device runtime, for tests that
// search or build the program's own workloads.
#pragma once

#include <string>
#include <vector>

#include "quorvel/compiler_configuration.hpp"

namespace quorvel_test {

// Whether the plan search runs as the program runs it, or takes no steps so
// that a build keeps the baseline plan (where the search would dominate a
// test's time).
enum class PlanSearch { AsTheProgramRuns, BaselinePlanOnly };

// The graph and package configuration the program derives from `options`
// (the workload, its tile count and whatever else the test asks for).
quorvel::CompilerConfiguration configured_compiler(const std::vector<std::string>& options, PlanSearch search);

}  // namespace quorvel_test
