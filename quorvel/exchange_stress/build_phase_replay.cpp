#include "quorvel/exchange_stress/build_phase_replay.hpp"

namespace quorvel::exchange_stress {

std::expected<PhaseReplayPackage, zur_common::Error> build_phase_replay(const zur_codegen::package::CompiledPackage&,
                                                                        std::uint64_t, const zur_elf::Toolchain&,
                                                                        const std::filesystem::path&) {
  return std::unexpected(zur_common::Error::msg("exchange phase replays are not built yet"));
}

std::expected<PhaseReplayPackage, zur_common::Error> build_schedule_phase_replay(
    const zur_codegen::exchange::ExchangeScheduleSnapshot&, std::uint64_t, const ReplayTransferWindow&,
    const std::optional<ReplayStreams>&, const zur_elf::Toolchain&, const std::filesystem::path&) {
  return std::unexpected(zur_common::Error::msg("exchange schedule replays are not built yet"));
}

}  // namespace quorvel::exchange_stress
