// The stand-in compiler's output file ("kernel.gp"): the compiled object and
// its metadata text in one container that `zur-objdump` takes apart again.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace zur_sim::sdk {

struct Archive {
  std::vector<std::uint8_t> object;  // little-endian ELF32 relocatable object
  std::string metadata;              // JSON text
};

// "ZURGP001", then the object and the metadata, each behind its u32 little-endian length.
std::vector<std::uint8_t> write_archive(const Archive& archive);
std::expected<Archive, std::string> read_archive(std::span<const std::uint8_t> bytes);

}  // namespace zur_sim::sdk
