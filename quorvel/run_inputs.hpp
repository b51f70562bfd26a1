// What a road will read and where it will write, checked before it builds
// anything: a missing configuration, bootloader, SDK tool, input file or
// output directory is reported at once with its path, not after a compile
// that may take minutes.
#pragma once

#include <expected>

#include "quorvel/arguments.hpp"
#include "quorvel/roads.hpp"
#include "quorvel/startup_values.hpp"
#include "zur-common/error.hpp"

namespace quorvel {

// In this order, each only where `road` will use it:
// 1. the SDK's compiler and object tool, unless the package is reused: "run SDK tool {}";
// 2. the files read while configuring: "--tile-mapping", "--reference-calibration",
//    and the "--reference-fixture" directory: "read {}";
// 3. the configuration and the bootloader, when the run reaches the device: "read {}";
// 4. where the files written later land, followed through their links as the
//    writer follows them ("--benchmark-expansion", "--capture-exchange-schedule",
//    "--export-exchange-schedule", "--profile-output", the package unless it is
//    reused or the run ends before the build, "--save-search-state", the
//    "--memory-profile-directory", "--save-reference-inputs" and
//    "--reference-fixture" directories): "write {}". The package must be a
//    regular file or a free name, since it is read back.
// Each error names the path and wraps the system's error or the reason.
std::expected<void, zur_common::Error> check_run_inputs(const Arguments& arguments, const StartupValues& values,
                                                        Road road);

}  // namespace quorvel
