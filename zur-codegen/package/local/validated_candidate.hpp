// What a successful candidate validation returns: the candidate placed and
// exchange-lowered, the cycle count package assembly measured for it (the
// score the plan search compares) and its finished package.
#pragma once

#include <cstdint>

#include "zur-codegen/package/built_application.hpp"
#include "zur-codegen/package/validation/scheduled_plan.hpp"

namespace zur_codegen::package::local {

struct ValidatedCandidate {
  validation::ScheduledPlan plan;
  std::uint64_t cycles = 0;
  BuiltApplication application;
};

}  // namespace zur_codegen::package::local
