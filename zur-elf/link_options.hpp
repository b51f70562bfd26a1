// What the caller asks of one static link: the executable regions to place
// code in, the entry and retained symbols that decide which sections are kept,
// absolute symbols defined outside the objects, the relocation base, and
// where the objects came from, so that a failure tied to one names it.
#pragma once

#include <cstddef>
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
  // What each object is, in object order ("kernel cache entry \"...\"",
  // `KernelArtifact::origin`), or empty when the caller has no names.
  std::vector<std::string> object_origins;
  // Retained symbols that one object was built to define, with that object's
  // index: when none defines the symbol, the error names that object.
  std::map<std::string, std::size_t> expected_definers;
};

void write_debug(zur_common::DebugWriter& w, const LinkOptions& o);

}  // namespace zur_elf
