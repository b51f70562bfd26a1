/*
 * Wraps the shared whole-file read and atomic write so that their failures come back as plain
 * message texts.
 */
#include "zur-sim/sdk/file_io.hpp"

#include <string_view>

#include <fmt/format.h>

#include "zur-common/atomic_write.hpp"
#include "zur-common/read_whole_file.hpp"

namespace zur_sim::sdk {

std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::filesystem::path& path) {
  auto bytes = zur_common::read_whole_file(path, zur_common::kUnboundedRead);
  if (!bytes) return std::unexpected(fmt::format("cannot read {}", path.native()));
  return std::move(*bytes);
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> bytes) {
  // The bytes are viewed as characters without a copy, and the explicit length keeps zero bytes
  // from ending the data early.
  auto written = zur_common::write_file_atomically(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!written) return std::unexpected(written.error().message());
  return {};
}

}  // namespace zur_sim::sdk
