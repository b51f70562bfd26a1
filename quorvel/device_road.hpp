// Puts a built or reused package on the device and runs it: reads the device
// inputs, takes the optional lock, loads the package once, runs the one
// matching runner, then releases the device and the lock before the pass line.
#pragma once

#include <expected>
#include <iosfwd>

#include "quorvel/arguments.hpp"
#include "quorvel/runner_dispatch.hpp"
#include "quorvel/startup_values.hpp"
#include "zur-common/error.hpp"

namespace quorvel {

// Prints "package={} tiles={} hardwareTest=PASS" on success; a failed load or
// runner prints nothing of its own and still releases the device and the lock.
std::expected<void, zur_common::Error> run_device_road(const Arguments& arguments, const StartupValues& values,
                                                       const LoadedRun& run, const Runners& runners, std::ostream& out,
                                                       std::ostream& err);

}  // namespace quorvel
