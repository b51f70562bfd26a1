/*
 * Builds the inputs the loader tests feed in: small ELF files whose segment data follows the
 * program header table, repeatable byte patterns, and tile packages filled with them. Nothing here
 * is random, so a test can call pattern again with the same arguments to get the bytes it expects
 * on the device.
 */
#include "zur-driver/tests/loader_fixture.hpp"

#include <algorithm>
#include <iterator>

namespace zur_driver::testing {

std::vector<std::uint8_t> elf_with_segments(const std::vector<ElfSegmentSpec>& segments) {
  std::vector<std::uint8_t> out(52 + 32 * segments.size(), 0);
  // Both writers index out afresh at every call, so they stay valid when the inserts below
  // reallocate it.
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
  std::copy(std::begin(ident), std::end(ident), out.begin());
  put16(16, 2);    // executable
  put16(18, 248);  // machine
  put32(20, 1);
  put32(24, 0x4C000);
  put32(28, 52);  // program headers
  put16(40, 52);
  put16(42, 32);
  put16(44, static_cast<std::uint16_t>(segments.size()));
  put16(46, 40);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::size_t ph = 52 + 32 * i;
    // Taken before the insert, so it is where this segment's bytes will start: two segments of 8
    // and 100 bytes get offsets 116 and 124.
    auto offset = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), segments[i].bytes.begin(), segments[i].bytes.end());
    put32(ph, segments[i].type);
    put32(ph + 4, offset);
    put32(ph + 8, segments[i].address);
    put32(ph + 12, segments[i].address);
    put32(ph + 16, static_cast<std::uint32_t>(segments[i].bytes.size()));
    put32(ph + 20, segments[i].memory_size);
    put32(ph + 24, 5);
    put32(ph + 28, 4);
  }
  return out;
}

// Since 31 is odd, the bytes repeat after 256 and not sooner; seeds 256 apart give equal bytes.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + seed * 17 + 1) & 0xFF);
  return out;
}

zur_package::Application synthetic_package(std::uint32_t tiles) {
  zur_package::Application app;
  for (std::uint32_t i = 0; i < tiles; ++i) {
    zur_package::TileImage tile;
    tile.physical_tile = tiles - 1 - i;
    auto code = pattern(8 + (i % 7) * 300, i);
    tile.segments.push_back({0x4C010, static_cast<std::uint32_t>(code.size()), 0, code});
    if (i % 3 == 0) tile.segments.push_back({0x50000, 64, 0, pattern(64, i + 1)});
    // The memory size 0x40 exceeds the 16 bytes supplied, which leaves a 48-byte tail without
    // data.
    if (i % 5 == 0) tile.segments.push_back({0x52000, 0x40, 0, pattern(16, i + 2)});
    tile.runtime_state_address = 0x58000;
    app.tiles.push_back(std::move(tile));
  }
  return app;
}

}  // namespace zur_driver::testing
