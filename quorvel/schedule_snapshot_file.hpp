// The exchange-schedule snapshot as a file: written compact for the export
// and capture options, read back by the schedule replay.
#pragma once

#include <expected>
#include <filesystem>

#include "quorvel/write_output_file.hpp"
#include "zur-codegen/exchange/exchange_schedule_snapshot.hpp"
#include "zur-common/error.hpp"

namespace quorvel {

std::expected<void, OutputFileFailure> write_schedule_snapshot(
    const std::filesystem::path& path, const zur_codegen::exchange::ExchangeScheduleSnapshot& snapshot);

// Errors: "open {}" and "read {}" (a read or JSON failure) with the path. The
// schema version is not checked here.
std::expected<zur_codegen::exchange::ExchangeScheduleSnapshot, zur_common::Error> read_schedule_snapshot(
    const std::filesystem::path& path);

}  // namespace quorvel
