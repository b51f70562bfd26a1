// The road of the "exchange-stress" workload: builds a stress package of the
// chosen pattern without the compiler, writes it, and runs it through one
// host session under a watchdog on the same lock-and-load sequence as the
// graph workloads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>

#include "quorvel/arguments.hpp"
#include "quorvel/exchange_stress/build.hpp"
#include "quorvel/exchange_stress/build_wide.hpp"
#include "quorvel/exchange_stress/stress_package.hpp"
#include "quorvel/startup_values.hpp"
#include "zur-common/error.hpp"
#include "zur-driver/device.hpp"
#include "zur-driver/host_session.hpp"
#include "zur-elf/toolchain.hpp"

namespace quorvel {

using StressBuild = std::expected<exchange_stress::StressPackage, zur_common::Error>;

// The pattern builders, the package's diagnostic texts and the watchdog run;
// the defaults call the real ones.
struct ExchangeStressSteps {
  std::function<StressBuild(const exchange_stress::RandomStressOptions&, const zur_elf::Toolchain&,
                            const std::filesystem::path& runtime_source)>
      build_random;
  std::function<StressBuild(const exchange_stress::WideStressOptions&, const zur_elf::Toolchain&,
                            const std::filesystem::path& runtime_source)>
      build_wide;
  std::function<StressBuild(const zur_elf::Toolchain&, const std::filesystem::path& runtime_source)> build_base;
  std::function<StressBuild(const zur_elf::Toolchain&, const std::filesystem::path& runtime_source)> build_delta;
  std::function<std::expected<std::string, zur_common::Error>(const exchange_stress::StressPackage&,
                                                              std::uint32_t case_index)>
      static_diagnostic;
  std::function<std::string(const exchange_stress::StressPackage&, const zur_driver::Device&)> failure_context;
  std::function<std::expected<void, zur_common::Error>(const exchange_stress::StressPackage&, const zur_driver::Device&,
                                                       zur_driver::HostSession&, std::chrono::nanoseconds timeout)>
      run;

  ExchangeStressSteps();
};

// Prints "package={} seed={:#x} exchangeCases={} hardwareTest=PASS" once the
// session, the device and the lock are released. Errors: "--reuse-package is
// not supported by exchange-stress because its manifest is generated with the
// package", the like refusal of --inspect-exchanges (its packages carry no
// exchange row map); a failed run carries the package's failure context
// around it.
std::expected<void, zur_common::Error> run_exchange_stress_workload(const Arguments& arguments,
                                                                    const StartupValues& values,
                                                                    const ExchangeStressSteps& steps, std::ostream& out,
                                                                    std::ostream& err);

}  // namespace quorvel
