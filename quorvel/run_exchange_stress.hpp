// Runs a loaded exchange-stress package through its started host session
// while a watchdog thread reports the exchange state of a hanging run.
#pragma once

#include <chrono>
#include <expected>

#include "quorvel/exchange_stress/stress_package.hpp"
#include "zur-common/error.hpp"
#include "zur-driver/device.hpp"
#include "zur-driver/host_session.hpp"

namespace quorvel {

std::expected<void, zur_common::Error> run_exchange_stress(const exchange_stress::StressPackage& package,
                                                           const zur_driver::Device& device,
                                                           zur_driver::HostSession& session,
                                                           std::chrono::seconds timeout);

}  // namespace quorvel
