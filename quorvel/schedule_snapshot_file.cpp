/*
 * Connects the snapshot reader and writer, which work through callbacks, to files. Writing sends
 * each piece of bytes to the descriptor that write_output_file hands over; reading fills the
 * reader's buffer from a FileReader on request.
 */
#include "quorvel/schedule_snapshot_file.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "zur-codegen/exchange/snapshot_reader.hpp"
#include "zur-codegen/exchange/snapshot_writer.hpp"
#include "zur-common/read_whole_file.hpp"

namespace quorvel {
namespace {

namespace exchange = zur_codegen::exchange;

}  // namespace

std::expected<void, OutputFileFailure> write_schedule_snapshot(const std::filesystem::path& path,
                                                               const exchange::ExchangeScheduleSnapshot& snapshot) {
  return write_output_file(path, [&](int fd) -> std::expected<void, std::error_code> {
    // Keeps the system error code of a failed write, because the error passed through the snapshot
    // writer carries only its message text.
    std::optional<std::error_code> failed;
    auto sink = [&](std::string_view bytes) -> std::expected<void, exchange::SnapshotIoError> {
      auto written = write_all(fd, bytes);
      if (written) return {};
      failed = written.error();
      return std::unexpected(exchange::SnapshotIoError{written.error().message()});
    };
    if (auto written = exchange::write_snapshot(snapshot, sink); !written) {
      // Falls back to a general I/O error when the writer fails although no write to the
      // descriptor did.
      return std::unexpected(failed.value_or(std::make_error_code(std::errc::io_error)));
    }
    return {};
  });
}

std::expected<exchange::ExchangeScheduleSnapshot, zur_common::Error> read_schedule_snapshot(
    const std::filesystem::path& path) {
  // Opened as every whole file is read: a FIFO no process writes is an error, not a wait.
  auto file = zur_common::FileReader::open(path);
  if (!file) return std::unexpected(zur_common::Error::msg(file.error().reason).context("open " + path.string()));
  std::vector<std::uint8_t> chunk;
  auto source = [&](std::span<char> buffer) -> std::expected<std::size_t, exchange::SnapshotIoError> {
    // The vector outlives the calls so its storage can be reused; clearing it keeps earlier bytes
    // out of this chunk.
    chunk.clear();
    if (auto read = file->read_up_to(buffer.size(), chunk); !read) {
      return std::unexpected(exchange::SnapshotIoError{read.error().reason});
    }
    std::copy(chunk.begin(), chunk.end(), buffer.begin());
    // Reports the bytes really read, which may be fewer than the buffer holds.
    return chunk.size();
  };
  auto snapshot = exchange::read_snapshot(source);
  if (!snapshot) return std::unexpected(zur_common::with_context(snapshot.error(), "read " + path.string()));
  return std::move(*snapshot);
}

}  // namespace quorvel
