// A package of the exchange-stress workload, built without the compiler: its
// application, and the texts that explain it without a device (the decoded
// rows of one case) and after a failed run (what the tiles were doing).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "zur-common/error.hpp"
#include "zur-driver/device.hpp"
#include "zur-package/application.hpp"

namespace quorvel::exchange_stress {

struct StressPackage {
  zur_package::Application application;
};

// The decoded supervisor rows of one case, read from the package alone.
std::expected<std::string, zur_common::Error> static_diagnostic(const StressPackage& package, std::uint32_t case_index);

// The report attached to a failed stress run, read from the still-open device.
std::string failure_context(const StressPackage& package, const zur_driver::Device& device);

}  // namespace quorvel::exchange_stress
