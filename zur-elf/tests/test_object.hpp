// A small fixture for building ELF test objects: code sections, symbols and
// relocations in a few calls.
#pragma once

#include <elf.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zur-sim/sdk/object_builder.hpp"

namespace zur_elf::testing {

using zur_sim::sdk::ObjectBuilder;
using zur_sim::sdk::RelocationFormat;
using zur_sim::sdk::RelocationSpec;
using zur_sim::sdk::SectionSpec;

// Sections and symbols go into the builder at once, while relocations are collected here and
// handed over only in bytes(). The numbers returned by the section and symbol helpers are what
// relocate() takes, so both must be added before a relocation refers to them.
struct TestObject {
  ObjectBuilder builder;
  // Grouped by target section and format, since each group becomes one add_relocations call. The
  // map's order is the order of those calls, whatever the order of relocate().
  std::map<std::pair<std::uint16_t, RelocationFormat>, std::vector<RelocationSpec>> relocations;

  // An allocated executable section of `size` bytes (byte i holds i + 1).
  std::uint16_t code(const std::string& name, std::size_t size, std::uint32_t alignment = 4,
                     std::uint32_t flags = SHF_ALLOC | SHF_EXECINSTR, std::uint32_t type = SHT_PROGBITS) {
    std::vector<std::uint8_t> data;
    if (type != SHT_NOBITS) {
      // The value wraps at 256, so in a longer section byte 255 holds 0.
      for (std::size_t i = 0; i < size; ++i) data.push_back(static_cast<std::uint8_t>(i + 1));
    }
    SectionSpec s = zur_sim::sdk::make_section(name, type, flags, alignment, std::move(data));
    // A NOBITS section has no data to measure, so its size is passed separately.
    if (type == SHT_NOBITS) s.nobits_size = static_cast<std::uint32_t>(size);
    return builder.add_section(std::move(s));
  }
  std::uint16_t section(SectionSpec spec) { return builder.add_section(std::move(spec)); }

  std::uint32_t global(const std::string& name, std::uint16_t section, std::uint32_t value = 0,
                       std::uint8_t type = STT_FUNC) {
    return builder.add_symbol(zur_sim::sdk::make_symbol(name, value, STB_GLOBAL, type, section));
  }
  std::uint32_t local(const std::string& name, std::uint16_t section, std::uint32_t value = 0,
                      std::uint8_t type = STT_FUNC) {
    return builder.add_symbol(zur_sim::sdk::make_symbol(name, value, STB_LOCAL, type, section));
  }
  // Undefined symbols have no section, value or type. The returned index serves as the symbol of a
  // relocation.
  std::uint32_t undefined(const std::string& name) {
    return builder.add_symbol(zur_sim::sdk::make_symbol(name, 0, STB_GLOBAL, STT_NOTYPE, SHN_UNDEF));
  }
  std::uint32_t absolute(const std::string& name, std::uint32_t value, std::uint8_t binding = STB_GLOBAL) {
    return builder.add_symbol(zur_sim::sdk::make_symbol(name, value, binding, STT_NOTYPE, SHN_ABS));
  }
  void relocate(std::uint16_t section, std::uint32_t offset, std::uint32_t type, std::uint32_t symbol,
                std::int32_t addend = 0, RelocationFormat format = RelocationFormat::Rela) {
    relocations[{section, format}].push_back(RelocationSpec{offset, type, symbol, addend});
  }

  std::vector<std::uint8_t> bytes() {
    // Relocations are added to a copy, so calling bytes() again does not add them twice.
    ObjectBuilder b = builder;
    for (auto& [key, entries] : relocations) b.add_relocations(key.first, key.second, entries);
    return b.finish();
  }
};

// Reads a little-endian word at any alignment: 08 07 06 05 gives 0x05060708. A read past the end
// throws from at().
inline std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::uint32_t w = 0;
  for (std::size_t i = 0; i < 4; ++i) w |= static_cast<std::uint32_t>(bytes.at(offset + i)) << (8 * i);
  return w;
}

}  // namespace zur_elf::testing
