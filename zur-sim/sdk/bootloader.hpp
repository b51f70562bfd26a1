// The stand-in tile bootloader: an ELF executable with one load segment at
// 0x4C000, small enough for the loader's 4,096-byte descriptor area. Its code
// is a native entry (see native_entry.hpp) that the simulated device runs.
#pragma once

#include <cstdint>
#include <vector>

namespace zur_sim::sdk {

inline constexpr std::uint32_t kBootloaderAddress = 0x4C000;
inline constexpr const char* kBootloaderEntryName = "tile_bootloader";

std::vector<std::uint8_t> build_bootloader();

}  // namespace zur_sim::sdk
