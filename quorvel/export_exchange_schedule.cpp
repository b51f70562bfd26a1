/*
 * Hands the exchange schedule of a compiled package to write_schedule_snapshot, then reports its
 * size on the given stream. The null check comes first because the schedule is reached through the
 * pointer. The report follows a successful write, so a failed export leaves the stream untouched.
 */
#include "quorvel/export_exchange_schedule.hpp"

#include <cstdint>
#include <ostream>

#include <fmt/format.h>

#include "quorvel/schedule_snapshot_file.hpp"

namespace quorvel {

std::expected<void, zur_common::Error> export_exchange_schedule(const std::filesystem::path& path,
                                                                const zur_codegen::package::CompiledPackage* compiled,
                                                                std::ostream& out) {
  if (compiled == nullptr) {
    return std::unexpected(zur_common::Error::msg("--export-exchange-schedule requires a newly compiled package"));
  }
  const auto& schedule = compiled->exchange_schedule;
  if (auto written = write_schedule_snapshot(path, schedule); !written) {
    return std::unexpected(output_file_error(written.error(), path));
  }
  // The sum runs over the phases: phases of 3, 0 and 5 transfers report 8.
  std::uint64_t transfers = 0;
  for (const auto& phase : schedule.phases) transfers += phase.transfers.size();
  out << fmt::format("exchangeSchedule={} tiles={} phases={} transfers={}\n", path.string(), schedule.tile_count,
                     schedule.phases.size(), transfers);
  return {};
}

}  // namespace quorvel
