// The result of a static link: the image bytes with the alignment gaps between
// sections of one region, the loaded pieces of those bytes with their tile
// addresses, the symbol table and the entry address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zur-common/debug.hpp"

namespace zur_elf {

struct LinkedSegment {
  std::size_t offset = 0;  // first byte within the image bytes
  std::size_t size = 0;
  std::uint32_t address = 0;  // tile address of the first byte

  friend bool operator==(const LinkedSegment&, const LinkedSegment&) = default;
};

struct LinkedImage {
  std::vector<std::uint8_t> bytes;
  std::vector<LinkedSegment> segments;  // placement order
  std::map<std::string, std::uint32_t> symbols;
  std::uint32_t relocation_base = 0;
  std::uint32_t entry = 0;
};

void write_debug(zur_common::DebugWriter& w, const LinkedSegment& s);

}  // namespace zur_elf
