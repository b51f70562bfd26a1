// The replay package of one exchange phase: from the phases of a freshly
// compiled package, or from a saved exchange schedule.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "quorvel/exchange_stress/phase_replay_package.hpp"
#include "zur-codegen/exchange/exchange_schedule_snapshot.hpp"
#include "zur-codegen/package/compiled_package.hpp"
#include "zur-common/error.hpp"
#include "zur-elf/toolchain.hpp"

namespace quorvel::exchange_stress {

// Compact stream rows of this many words, with balanced chunks when asked.
struct ReplayStreams {
  std::uint32_t words = 0;
  bool balanced = false;
};

// Which transfers of a saved phase are replayed: `limit` of them after the first `first`.
struct ReplayTransferWindow {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> limit;
};

std::expected<PhaseReplayPackage, zur_common::Error> build_phase_replay(
    const zur_codegen::package::CompiledPackage& compiled, std::uint64_t phase, const zur_elf::Toolchain& toolchain,
    const std::filesystem::path& runtime_source);

std::expected<PhaseReplayPackage, zur_common::Error> build_schedule_phase_replay(
    const zur_codegen::exchange::ExchangeScheduleSnapshot& snapshot, std::uint64_t phase,
    const ReplayTransferWindow& window, const std::optional<ReplayStreams>& streams,
    const zur_elf::Toolchain& toolchain, const std::filesystem::path& runtime_source);

}  // namespace quorvel::exchange_stress
