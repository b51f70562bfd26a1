// The device checks a session run uses outside tests: the completion check
// and the failure diagnostics read from the device itself.
#pragma once

#include "quorvel/run_checked_inferences.hpp"

namespace quorvel {

// `diagnose_completion` with the timeout in whole seconds (saturated as by
// `run_timeout`) and `device_failure_diagnostics`.
DeviceChecks device_checks();

}  // namespace quorvel
