// A small fixture for building ELF test objects: code sections, symbols and
// relocations in a few calls.
#pragma once

#include <elf.h>

#include <cstddef>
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

struct TestObject {
  ObjectBuilder builder;
  std::map<std::pair<std::uint16_t, RelocationFormat>, std::vector<RelocationSpec>> relocations;

  // An allocated executable section of `size` bytes (byte i holds i + 1).
  std::uint16_t code(const std::string& name, std::size_t size, std::uint32_t alignment = 4,
                     std::uint32_t flags = SHF_ALLOC | SHF_EXECINSTR, std::uint32_t type = SHT_PROGBITS);
  std::uint16_t section(SectionSpec spec);

  std::uint32_t global(const std::string& name, std::uint16_t section, std::uint32_t value = 0,
                       std::uint8_t type = STT_FUNC);
  std::uint32_t local(const std::string& name, std::uint16_t section, std::uint32_t value = 0,
                      std::uint8_t type = STT_FUNC);
  std::uint32_t undefined(const std::string& name);
  std::uint32_t absolute(const std::string& name, std::uint32_t value, std::uint8_t binding = STB_GLOBAL);
  void relocate(std::uint16_t section, std::uint32_t offset, std::uint32_t type, std::uint32_t symbol,
                std::int32_t addend = 0, RelocationFormat format = RelocationFormat::Rela);

  std::vector<std::uint8_t> bytes();
};

std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t offset);

}  // namespace zur_elf::testing
