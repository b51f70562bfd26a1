#include "quorvel/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "zur-driver/backend.hpp"
#include "zur-driver/device.hpp"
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

constexpr std::size_t kReadChunkBytes = 65536;

// Appends to `bytes` until the file ends or it holds `limit` bytes; growing
// with what arrives, never with what a size field or st_size promises. The
// chunk lives on the heap: the program must start under a small stack limit
// (`ulimit -s`), where a chunk this size on the stack would overflow it.
std::expected<void, std::error_code> read_up_to(int fd, std::uint64_t limit, std::vector<std::uint8_t>& bytes) {
  if (bytes.size() >= limit) return {};
  std::vector<std::uint8_t> chunk(
      static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunkBytes, limit - bytes.size())));
  while (bytes.size() < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), limit - bytes.size()));
    const ssize_t n = ::read(fd, chunk.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return {};
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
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

namespace {

using ImageResult = std::expected<std::vector<std::uint8_t>, zur_common::Error>;

// A header announcing more writes than the register window has 32-bit
// registers is taken for a damaged one: refusing it before reading on
// bounds what a stream can make the program read to about a megabyte.
constexpr std::uint64_t kMostImageWrites = zur_driver::REGISTER_WINDOW_BYTES / 4;

std::uint64_t image_bytes(std::uint64_t writes) { return kImageHeaderBytes + 8 * writes; }

std::uint32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

zur_common::Error bad_image(const std::filesystem::path& path, std::string detail) {
  return zur_common::Error::msg(std::move(detail)).context("read " + path.string());
}

// The whole size of a longer file where the system knows it; a stream only
// shows that it goes on.
std::string longer_size(int fd, std::uint64_t seen) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) return fmt::format("{} bytes", info.st_size);
  return fmt::format("more than {} bytes", seen - 1);
}

}  // namespace

ImageResult read_configuration_image(const std::filesystem::path& path) {
  auto file = open_for_reading(path);
  if (!file) return std::unexpected(zur_common::Error::msg(file.error().message()).context("read " + path.string()));
  std::vector<std::uint8_t> bytes;
  if (auto header = read_up_to(file->get(), kImageHeaderBytes, bytes); !header) {
    return std::unexpected(zur_common::Error::msg(header.error().message()).context("read " + path.string()));
  }
  if (bytes.size() < kImageHeaderBytes) {
    return std::unexpected(bad_image(
        path, fmt::format("bad configuration image: {} bytes, shorter than its {}-byte header", bytes.size(),
                          kImageHeaderBytes)));
  }
  if (!std::equal(kImageMagic.begin(), kImageMagic.end(), bytes.begin())) {
    return std::unexpected(
        bad_image(path, "bad configuration image: it does not begin with \"ZURCFG1\" and a zero byte"));
  }
  const std::uint64_t count = le32(bytes, 8);
  if (count > kMostImageWrites) {
    return std::unexpected(bad_image(
        path, fmt::format("bad configuration image size: its header announces {} register writes in {} bytes, "
                          "more than the {} writes in {} bytes that the device's {:#x}-byte register window takes",
                          count, image_bytes(count), kMostImageWrites, image_bytes(kMostImageWrites),
                          zur_driver::REGISTER_WINDOW_BYTES)));
  }
  const std::uint64_t expected = image_bytes(count);
  // One byte past the image tells a longer file from a whole image.
  if (auto rest = read_up_to(file->get(), expected + 1, bytes); !rest) {
    return std::unexpected(zur_common::Error::msg(rest.error().message()).context("read " + path.string()));
  }
  if (bytes.size() != expected) {
    const std::string size =
        bytes.size() < expected ? fmt::format("{} bytes", bytes.size()) : longer_size(file->get(), bytes.size());
    return std::unexpected(bad_image(
        path, fmt::format("bad configuration image size: {} where its header announces {} register {} in {} bytes",
                          size, count, count == 1 ? "write" : "writes", expected)));
  }
  // The driver checks each offset again as it replays the image, but only
  // once the whole build is done: a capture that can never be replayed is
  // refused here, before anything is built for it.
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint32_t offset = le32(bytes, kImageHeaderBytes + 8 * static_cast<std::size_t>(k));
    if (offset % 4 == 0 && offset <= zur_driver::MAX_REGISTER_OFFSET) continue;
    return std::unexpected(bad_image(
        path, fmt::format("bad configuration image: register write {} (counting from 0) writes offset {:#x}, "
                          "outside the device's {:#x}-byte register window, whose registers sit at the multiples "
                          "of 4 from 0x0 to {:#x}",
                          k, offset, zur_driver::REGISTER_WINDOW_BYTES, zur_driver::MAX_REGISTER_OFFSET)));
  }
  return bytes;
}

std::expected<void, zur_common::Error> check_configuration_image(const std::filesystem::path& path) {
  struct stat info {};
  const bool known = ::stat(path.c_str(), &info) == 0;
  if (known && S_ISREG(info.st_mode)) {
    auto image = read_configuration_image(path);
    if (!image) return std::unexpected(image.error());
    return {};
  }
  // A directory opens for reading and fails only at its first read, which
  // would come after the whole build.
  if (known && S_ISDIR(info.st_mode)) {
    return std::unexpected(zur_common::Error::msg(std::error_code(EISDIR, std::system_category()).message())
                               .context("read " + path.string()));
  }
  if (::access(path.c_str(), R_OK) != 0) {
    return std::unexpected(zur_common::Error::msg(last_error().message()).context("read " + path.string()));
  }
  return {};
}

}  // namespace quorvel
