// What the caller asks of one static link: the executable regions to place
// code in, the entry and retained symbols that decide which sections are kept,
// absolute symbols defined outside the objects, and the relocation base.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zur-common/debug.hpp"

namespace zur_elf {

struct LinkOptions {
  // Half-open [start, end) ranges in any order; empty means one region from
  // `relocation_base` to 0xFFFFFFFF.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> regions;
  std::string entry;
  std::vector<std::string> retained_symbols;
  // Enter only the final symbol table, replacing object symbols of the same name.
  std::map<std::string, std::uint32_t> absolute_symbols;
  std::uint32_t relocation_base = 0;
};

void write_debug(zur_common::DebugWriter& w, const LinkOptions& o);

}  // namespace zur_elf
