#include "quorvel/schedule_snapshot_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <span>
#include <string>

#include "zur-codegen/exchange/snapshot_reader.hpp"
#include "zur-codegen/exchange/snapshot_writer.hpp"
#include "zur-package/file_descriptor.hpp"

namespace quorvel {
namespace {

namespace exchange = zur_codegen::exchange;

std::error_code last_system_error() { return std::error_code(errno, std::system_category()); }

}  // namespace

std::expected<void, OutputFileFailure> write_schedule_snapshot(const std::filesystem::path& path,
                                                               const exchange::ExchangeScheduleSnapshot& snapshot) {
  return write_output_file(path, [&](int fd) -> std::expected<void, std::error_code> {
    std::optional<std::error_code> failed;
    auto sink = [&](std::string_view bytes) -> std::expected<void, exchange::SnapshotIoError> {
      auto written = write_all(fd, bytes);
      if (written) return {};
      failed = written.error();
      return std::unexpected(exchange::SnapshotIoError{written.error().message()});
    };
    if (auto written = exchange::write_snapshot(snapshot, sink); !written) {
      return std::unexpected(failed.value_or(std::make_error_code(std::errc::io_error)));
    }
    return {};
  });
}

std::expected<exchange::ExchangeScheduleSnapshot, zur_common::Error> read_schedule_snapshot(
    const std::filesystem::path& path) {
  const zur_package::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return std::unexpected(zur_common::Error::msg(last_system_error().message()).context("open " + path.string()));
  }
  auto source = [&](std::span<char> buffer) -> std::expected<std::size_t, exchange::SnapshotIoError> {
    for (;;) {
      const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(exchange::SnapshotIoError{last_system_error().message()});
    }
  };
  auto snapshot = exchange::read_snapshot(source);
  if (!snapshot) return std::unexpected(zur_common::with_context(snapshot.error(), "read " + path.string()));
  return std::move(*snapshot);
}

}  // namespace quorvel
