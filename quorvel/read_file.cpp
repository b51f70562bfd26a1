#include "quorvel/read_file.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "zur-driver/backend.hpp"
#include "zur-driver/device.hpp"

namespace quorvel {

std::expected<std::vector<std::uint8_t>, zur_common::ReadFileError> read_file(const std::filesystem::path& path) {
  return zur_common::read_whole_file(path, zur_common::kUnboundedRead);
}

namespace {

constexpr std::size_t kImageHeaderBytes = 12;
constexpr std::array<std::uint8_t, 8> kImageMagic{'Z', 'U', 'R', 'C', 'F', 'G', '1', 0};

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

// Every failure of the image is told under "read {path}".
zur_common::Error read_error(const std::filesystem::path& path, std::string detail) {
  return zur_common::Error::msg(std::move(detail)).context("read " + path.string());
}

// The whole size of a longer file where the system knows it; a stream only
// shows that it goes on.
std::string longer_size(const zur_common::FileReader& file, std::uint64_t seen) {
  if (const auto size = file.regular_size()) return fmt::format("{} bytes", *size);
  return fmt::format("more than {} bytes", seen - 1);
}

}  // namespace

ImageResult read_configuration_image(const std::filesystem::path& path) {
  auto file = zur_common::FileReader::open(path);
  if (!file) return std::unexpected(read_error(path, file.error().reason));
  std::vector<std::uint8_t> bytes;
  if (auto header = file->read_up_to(kImageHeaderBytes, bytes); !header) {
    return std::unexpected(read_error(path, header.error().reason));
  }
  if (bytes.size() < kImageHeaderBytes) {
    return std::unexpected(read_error(
        path, fmt::format("bad configuration image: {} bytes, shorter than its {}-byte header", bytes.size(),
                          kImageHeaderBytes)));
  }
  if (!std::equal(kImageMagic.begin(), kImageMagic.end(), bytes.begin())) {
    return std::unexpected(
        read_error(path, "bad configuration image: it does not begin with \"ZURCFG1\" and a zero byte"));
  }
  const std::uint64_t count = le32(bytes, 8);
  if (count > kMostImageWrites) {
    return std::unexpected(read_error(
        path, fmt::format("bad configuration image size: its header announces {} register writes in {} bytes, "
                          "more than the {} writes in {} bytes that the device's {:#x}-byte register window takes",
                          count, image_bytes(count), kMostImageWrites, image_bytes(kMostImageWrites),
                          zur_driver::REGISTER_WINDOW_BYTES)));
  }
  const std::uint64_t expected = image_bytes(count);
  // One byte past the image tells a longer file from a whole image.
  if (auto rest = file->read_up_to(expected + 1, bytes); !rest) {
    return std::unexpected(read_error(path, rest.error().reason));
  }
  if (bytes.size() != expected) {
    const std::string size =
        bytes.size() < expected ? fmt::format("{} bytes", bytes.size()) : longer_size(*file, bytes.size());
    return std::unexpected(read_error(
        path, fmt::format("bad configuration image size: {} where its header announces {} register {} in {} bytes",
                          size, count, count == 1 ? "write" : "writes", expected)));
  }
  // The driver checks each offset again as it replays the image, but only
  // once the whole build is done: a capture that can never be replayed is
  // refused here, before anything is built for it.
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint32_t offset = le32(bytes, kImageHeaderBytes + 8 * static_cast<std::size_t>(k));
    if (offset % 4 == 0 && offset <= zur_driver::MAX_REGISTER_OFFSET) continue;
    return std::unexpected(read_error(
        path, fmt::format("bad configuration image: register write {} (counting from 0) writes offset {:#x}, "
                          "outside the device's {:#x}-byte register window, whose registers sit at the multiples "
                          "of 4 from 0x0 to {:#x}",
                          k, offset, zur_driver::REGISTER_WINDOW_BYTES, zur_driver::MAX_REGISTER_OFFSET)));
  }
  return bytes;
}

}  // namespace quorvel
