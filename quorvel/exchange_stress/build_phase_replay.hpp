// The replay package of one exchange phase: from the phases of a freshly
// compiled package, or from a saved exchange schedule scheduled anew. Each
// build prints its "exchangeReplay phase={} transfers={} activeTiles={}
// overlappingTiles={} eventCycles={} touchedSpans={}" line to standard error.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "quorvel/exchange_stress/phase_replay_package.hpp"
#include "zur-codegen/exchange/exchange_schedule_snapshot.hpp"
#include "zur-codegen/exchange/physical_exchange_phase.hpp"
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

// Error: "exchange phase {} is out of range" past the package's phases.
std::expected<PhaseReplayPackage, zur_common::Error> build_phase_replay(
    const zur_codegen::package::CompiledPackage& compiled, std::uint64_t phase, const zur_elf::Toolchain& toolchain,
    const std::filesystem::path& runtime_source);

// Errors: "exchange phase {} is out of range", "--exchange-replay-first-transfer
// is beyond the selected phase", "--exchange-replay-transfer-limit must be
// nonzero", and the scheduler's own.
std::expected<PhaseReplayPackage, zur_common::Error> build_schedule_phase_replay(
    const zur_codegen::exchange::ExchangeScheduleSnapshot& snapshot, std::uint64_t phase,
    const ReplayTransferWindow& window, const std::optional<ReplayStreams>& streams,
    const zur_elf::Toolchain& toolchain, const std::filesystem::path& runtime_source);

// `physical` run alone on every Z600 tile from token-filled memory, every
// tile stopping at checkpoint `phase` afterwards. A phase with row patches or
// outgoing bases (a repeat iteration) is refused, and so is one whose
// activities do not describe whole transfers.
std::expected<PhaseReplayPackage, zur_common::Error> build_physical_phase_replay(
    const zur_codegen::exchange::PhysicalExchangePhase& physical, std::uint64_t phase,
    const zur_elf::Toolchain& toolchain, const std::filesystem::path& runtime_source);

}  // namespace quorvel::exchange_stress
