// Packages and bootloader files for the loader tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zur-package/application.hpp"

namespace zur_driver::testing {

// A little-endian ELF32 executable with one program header per (address,
// bytes, memory size) triple; type 1 (load) unless `type` says otherwise.
struct ElfSegmentSpec {
  std::uint32_t address;
  std::vector<std::uint8_t> bytes;
  std::uint32_t memory_size;
  std::uint32_t type = 1;
};

std::vector<std::uint8_t> elf_with_segments(const std::vector<ElfSegmentSpec>& segments);

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed);

// A package of `tiles` tiles (physical tiles in reverse order, so list order
// and physical numbers differ) whose images vary in size and segment count.
zur_package::Application synthetic_package(std::uint32_t tiles);

}  // namespace zur_driver::testing
