#include "quorvel/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include "zur-package/file_descriptor.hpp"

namespace quorvel {
namespace {

constexpr std::size_t kImageHeaderBytes = 12;
constexpr std::array<std::uint8_t, 8> kImageMagic{'Z', 'U', 'R', 'C', 'F', 'G', '1', 0};

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

std::expected<zur_package::FileDescriptor, std::error_code> open_for_reading(const std::filesystem::path& path) {
  zur_package::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(last_error());
  return file;
}

// Appends to `bytes` until the file ends or it holds `limit` bytes; growing
// with what arrives, never with what a size field or st_size promises.
std::expected<void, std::error_code> read_up_to(int fd, std::uint64_t limit, std::vector<std::uint8_t>& bytes) {
  std::uint8_t buffer[65536];
  while (bytes.size() < limit) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - bytes.size()));
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return {};
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::error_code> read_file(const std::filesystem::path& path) {
  auto file = open_for_reading(path);
  if (!file) return std::unexpected(file.error());
  std::vector<std::uint8_t> bytes;
  auto read = read_up_to(file->get(), std::numeric_limits<std::uint64_t>::max(), bytes);
  if (!read) return std::unexpected(read.error());
  return bytes;
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_configuration_image(
    const std::filesystem::path& path) {
  auto file = open_for_reading(path);
  if (!file) return std::unexpected(file.error());
  std::vector<std::uint8_t> bytes;
  if (auto header = read_up_to(file->get(), kImageHeaderBytes, bytes); !header) {
    return std::unexpected(header.error());
  }
  if (bytes.size() < kImageHeaderBytes || !std::equal(kImageMagic.begin(), kImageMagic.end(), bytes.begin())) {
    return bytes;
  }
  const std::uint64_t count = std::uint64_t{bytes[8]} | std::uint64_t{bytes[9]} << 8 |
                              std::uint64_t{bytes[10]} << 16 | std::uint64_t{bytes[11]} << 24;
  // One byte past the image tells a longer file from a whole image.
  if (auto rest = read_up_to(file->get(), kImageHeaderBytes + 8 * count + 1, bytes); !rest) {
    return std::unexpected(rest.error());
  }
  return bytes;
}

}  // namespace quorvel
