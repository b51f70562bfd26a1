// How a profile step is stored: the package's step plans and the profile
// report's samples share one struct, so both files write it through this one
// function. Includes generated code: only this component's .cpp files
// include it.
#pragma once

#include "zur-package/application.capnp.h"
#include "zur-package/application.hpp"

namespace zur_package {

// Every field of the step, metadata and activity in order, the work kind as
// its enumerant number.
void write_profile_step(application_capnp::ProfileStepPlan::Builder out, const ProfileStep& step);

}  // namespace zur_package
