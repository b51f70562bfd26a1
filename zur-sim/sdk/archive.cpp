/*
 * Packs an object and its metadata text into one run of bytes and takes it apart again. Writing
 * puts a marker first, then each part behind its length; reading follows the same order with one
 * running offset and answers a mismatch with an error text.
 */
#include "zur-sim/sdk/archive.hpp"

#include <string_view>

namespace zur_sim::sdk {
namespace {

constexpr std::string_view kMagic = "ZURGP001";

void put_u32(std::vector<std::uint8_t>& out, std::size_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

std::vector<std::uint8_t> write_archive(const Archive& archive) {
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  put_u32(out, archive.object.size());
  out.insert(out.end(), archive.object.begin(), archive.object.end());
  put_u32(out, archive.metadata.size());
  out.insert(out.end(), archive.metadata.begin(), archive.metadata.end());
  return out;
}

std::expected<Archive, std::string> read_archive(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kMagic.size() || std::string_view(reinterpret_cast<const char*>(bytes.data()), kMagic.size()) != kMagic) {
    return std::unexpected("not a zurcc archive");
  }
  std::size_t at = kMagic.size();
  auto take = [&](std::vector<std::uint8_t>& out) -> bool {
    if (bytes.size() - at < 4) return false;
    std::size_t length = 0;
    for (int i = 0; i < 4; ++i) length |= static_cast<std::size_t>(bytes[at + static_cast<std::size_t>(i)]) << (8 * i);
    at += 4;
    // Compares with what is left rather than adding to `at`: `at` never passes the end, so the
    // subtraction cannot wrap, whatever length was read.
    if (bytes.size() - at < length) return false;
    out.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
    return true;
  };
  Archive archive;
  std::vector<std::uint8_t> metadata;
  // The order of the two calls is the order in the container. Bytes left over after the metadata
  // are refused as well.
  if (!take(archive.object) || !take(metadata) || at != bytes.size()) return std::unexpected("truncated zurcc archive");
  archive.metadata.assign(metadata.begin(), metadata.end());
  return archive;
}

}  // namespace zur_sim::sdk
