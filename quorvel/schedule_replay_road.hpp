// The road that replays one exchange phase of an exported schedule file,
// without compiler configuration or graph.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>

#include "quorvel/arguments.hpp"
#include "quorvel/exchange_stress/build_phase_replay.hpp"
#include "quorvel/startup_values.hpp"
#include "zur-common/error.hpp"

namespace quorvel {

// The replay builder and run; the defaults call the real ones.
struct ScheduleReplaySteps {
  std::function<std::expected<exchange_stress::PhaseReplayPackage, zur_common::Error>(
      const zur_codegen::exchange::ExchangeScheduleSnapshot& snapshot, std::uint64_t phase,
      const exchange_stress::ReplayTransferWindow& window, const std::optional<exchange_stress::ReplayStreams>& streams,
      const zur_elf::Toolchain& toolchain, const std::filesystem::path& runtime_source)>
      build_replay;
  std::function<std::expected<void, zur_common::Error>(
      const Arguments& arguments, const exchange_stress::PhaseReplayPackage& package, const StartupValues& values,
      std::ostream& out, std::ostream& err)>
      execute_replay;

  ScheduleReplaySteps();
};

// Errors: "open {}", "read {}", and "exchange schedule schema {} does not
// match supported schema {}" for a file of another schema version.
std::expected<void, zur_common::Error> run_schedule_replay(const Arguments& arguments, const StartupValues& values,
                                                           const ScheduleReplaySteps& steps, std::ostream& out,
                                                           std::ostream& err);

}  // namespace quorvel
