#include "quorvel/write_profile.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <system_error>

#include <fmt/format.h>

#include "zur-common/atomic_write.hpp"
#include "zur-package/profile_report.hpp"

namespace quorvel {

std::expected<void, zur_common::Error> write_profile(const zur_package::Application& application,
                                                     std::span<const std::uint8_t> output_image,
                                                     std::uint64_t clock_hz,
                                                     const std::optional<std::filesystem::path>& path,
                                                     std::ostream& out) {
  if (!path) return {};
  auto report = application.profile_report(output_image, clock_hz);
  if (!report) return std::unexpected(zur_common::chain_of(report.error()));

  // Through the one writer of output files, which a link planted in a shared
  // directory cannot redirect; the report writer closes the copy it is given.
  std::expected<void, zur_package::PackageError> report_written;
  auto written = zur_common::write_file_atomically(*path, [&](int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      report_written = std::unexpected(zur_package::PackageError::io(std::strerror(errno)));
      return false;
    }
    report_written = report->write(zur_common::FileDescriptor(copy));
    return report_written.has_value();
  });
  if (!report_written) {
    return std::unexpected(zur_common::chain_of(report_written.error()).context("write " + path->string()));
  }
  if (!written) {
    // A file that cannot be made reads as "create {path}", with the reason as its cause.
    const std::string created = "create " + path->string();
    std::string reason = written.error().message();
    if (!reason.starts_with(created + ": ")) return std::unexpected(zur_common::Error::msg(reason));
    return std::unexpected(zur_common::Error::msg(reason.substr(created.size() + 2)).context(created));
  }

  std::size_t samples = 0;
  for (const zur_package::TileProfile& tile : report->tiles) samples += tile.samples.size();
  out << fmt::format("profile={} tiles={} samples={}\n", path->string(), report->tiles.size(), samples);
  return {};
}

}  // namespace quorvel
