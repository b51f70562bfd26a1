// What a kernel check learns from one compiled object: that it is a ZUR object,
// and its section names, defined and undefined symbols and relocation types.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "zur-common/debug.hpp"
#include "zur-elf/elf_error.hpp"

namespace zur_elf {

struct ObjectSummary {
  std::string architecture;                     // always "ZUR"
  std::vector<std::string> sections;            // section-header order
  std::vector<std::string> defined_symbols;     // ascending by bytes, duplicates kept
  std::vector<std::string> undefined_symbols;   // ascending by bytes, duplicates kept
  std::vector<std::uint32_t> relocation_types;  // ascending, each once
};

// Checks that `bytes` is a little-endian ELF32 object for the ZUR machine and summarises it.
std::expected<ObjectSummary, ElfError> inspect_object(std::span<const std::uint8_t> bytes);

void write_debug(zur_common::DebugWriter& w, const ObjectSummary& s);

}  // namespace zur_elf
