#include "quorvel/write_profile.hpp"

#include <fcntl.h>

#include <cerrno>
#include <ostream>
#include <system_error>

#include <fmt/format.h>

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

  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const std::error_code error(errno, std::system_category());
    return std::unexpected(zur_common::Error::msg(error.message()).context("create " + path->string()));
  }
  if (auto written = report->write(zur_package::FileDescriptor(fd)); !written) {
    return std::unexpected(zur_common::chain_of(written.error()));
  }

  std::size_t samples = 0;
  for (const zur_package::TileProfile& tile : report->tiles) samples += tile.samples.size();
  out << fmt::format("profile={} tiles={} samples={}\n", path->string(), report->tiles.size(), samples);
  return {};
}

}  // namespace quorvel
