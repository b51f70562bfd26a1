// Loads a phase replay package, runs it and checks the sampled words that
// the replayed exchange must have written: the check happens inside the wait
// for the "run" call, once every tile has stopped at the readback trap, and
// releases the tiles afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <span>

#include "quorvel/arguments.hpp"
#include "quorvel/exchange_stress/phase_replay_package.hpp"
#include "quorvel/startup_values.hpp"
#include "zur-common/error.hpp"
#include "zur-driver/device.hpp"
#include "zur-driver/driver_error.hpp"
#include "zur-runtime/runtime.hpp"

namespace quorvel {

// The run's state, lent to the poll for the "run" call.
struct ReplayReadback {
  const exchange_stress::PhaseReplayPackage* package = nullptr;
  std::uint64_t samples = 0;
  // Logical tiles; empty means every tile.
  std::span<const std::uint16_t> tiles{};
  std::ostream* err = nullptr;
  // Set once the trap was serviced.
  bool reached = false;
};

// How the readback samples and how long the tiles get to finish.
struct ReplayReadbackOptions {
  std::uint64_t samples = 8192;
  // Logical tiles; empty means every tile.
  std::span<const std::uint16_t> tiles{};
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
};

// The poll callback: success keeps the host waiting; a readback failure
// comes back as `Invalid` with the failure's text, which ends the call.
std::expected<void, zur_driver::DriverError> replay_readback_poll(const zur_driver::Device& device,
                                                                  ReplayReadback& run);

// On a runtime with the package loaded: the "run" call with the readback
// poll, the host's acknowledgement of the call's last mark, and the
// completion check. Errors: the driver's, "exchange replay completed without
// reaching its readback trap", and the completion check's; a failed call
// first logs the event "exchange replay failed" with `error` and `device`.
std::expected<void, zur_common::Error> run_exchange_replay(zur_runtime::Runtime& runtime,
                                                           const exchange_stress::PhaseReplayPackage& package,
                                                           const ReplayReadbackOptions& options, std::ostream& err);

// Writes the package to "--package", loads it with the device inputs of
// `values` (device_inputs.hpp) and runs "run" with the readback poll, then
// checks completion and prints "package={} exchangeReplayPhase={}
// hardwareTest=PASS" to `out`. Errors: "read {}", the driver's, "exchange
// replay completed without reaching its readback trap", and the completion
// check's.
std::expected<void, zur_common::Error> execute_exchange_replay(const Arguments& arguments,
                                                               const exchange_stress::PhaseReplayPackage& package,
                                                               const StartupValues& values, std::ostream& out,
                                                               std::ostream& err);

}  // namespace quorvel
