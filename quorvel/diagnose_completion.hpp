// The check that every tile of a package really finished after a host call:
// each supervisor completed (or stopped at the runtime's completion label with
// its completion word set) before a deadline, and no worker is still busy.
#pragma once

#include <chrono>
#include <expected>

#include "zur-common/error.hpp"
#include "zur-driver/device.hpp"
#include "zur-package/application.hpp"

namespace quorvel {

// The deadline and the polling sleep come from the device's clock, so tests
// drive the wait with a fake one. Errors: "supervisors did not complete: {}",
// "workers did not halt: {}", or the device error that ended the check.
std::expected<void, zur_common::Error> diagnose_completion(const zur_driver::Device& device,
                                                           const zur_package::Application& application,
                                                           std::chrono::nanoseconds timeout);

}  // namespace quorvel
