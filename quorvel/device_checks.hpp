// The device checks a session run uses outside tests: the completion check
// and the failure diagnostics read from the device itself.
#pragma once

#include "quorvel/run_checked_inferences.hpp"

namespace quorvel {

// `diagnose_completion` with the timeout in whole seconds (a timeout beyond
// the clock's range waits without end) and `device_failure_diagnostics`.
DeviceChecks device_checks();

}  // namespace quorvel
