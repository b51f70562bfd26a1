// Runs a loaded exchange-stress package through its started host session
// while a watchdog thread reports the exchange state of a hanging run.
#pragma once

#include <chrono>
#include <expected>
#include <functional>

#include "quorvel/exchange_stress/stress_package.hpp"
#include "zur-common/error.hpp"
#include "zur-driver/device.hpp"
#include "zur-driver/host_session.hpp"

namespace quorvel {

// The "run" call with a 4-byte zero input, the host-synchronisation write,
// the completion wait, the collection and the readback check. When the run
// has not finished within `timeout`, the watchdog prints "exchange watchdog:
// {}" with the live exchange state on standard error; a watchdog that fails
// makes the run fail with "exchange watchdog panicked".
std::expected<void, zur_common::Error> run_exchange_stress(const exchange_stress::StressPackage& package,
                                                           const zur_driver::Device& device,
                                                           zur_driver::HostSession& session,
                                                           std::chrono::nanoseconds timeout);

// Tests only: called on the watchdog thread as it starts; empty in production.
void set_exchange_watchdog_hook(std::function<void()> hook);

}  // namespace quorvel
