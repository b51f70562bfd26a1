// The poll callback of the diagnostic "run" call: while the host waits for the
// device, it notices when every tile has stopped at the next checkpoint,
// services that checkpoint and lets the tiles continue, and tells a stop that
// is still the one just serviced from the next one.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>

#include "quorvel/diagnostic/service_checkpoint.hpp"
#include "zur-codegen/package/diagnostic_package.hpp"
#include "zur-driver/device.hpp"
#include "zur-driver/driver_error.hpp"
#include "zur-package/application.hpp"

namespace quorvel::diagnostic {

// The word written over a serviced checkpoint instruction so that the
// supervisor runs on past it.
inline constexpr std::uint32_t kCheckpointResumeWord = 0x19E00000;

// The runner's state, lent to the poll for one "run" call.
struct CheckpointRun {
  const zur_package::Application* application = nullptr;
  std::span<const zur_codegen::package::DiagnosticCheckpoint> checkpoints{};
  CheckpointComparison comparison{};
  std::ostream* out = nullptr;
  // Checkpoints serviced so far: also the index of the next one expected.
  std::uint64_t counter = 0;
  // Set once the tiles were released, cleared when the first tile is seen to
  // have left the checkpoint.
  bool resumed = false;
};

// The exception code a checkpoint stops with: 2 for flag 0, 3 for flag 1.
std::uint32_t checkpoint_exception_code(const zur_codegen::package::DiagnosticCheckpoint& checkpoint);

// Success keeps the host waiting; every failure comes back as `Invalid` with
// the failure's text.
std::expected<void, zur_driver::DriverError> checkpoint_poll(const zur_driver::Device& device, CheckpointRun& run);

}  // namespace quorvel::diagnostic
