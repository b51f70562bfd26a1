// The fixed SRAM layout shared by every tile of every package: the one place
// that names its regions. The package file records its base and size, package
// validation checks segments and bindings against it, and the compiler's tile
// memory map and package assembly place everything by it.
#pragma once

#include <cstdint>

namespace zur_package {

// A fixed address range of tile SRAM; `end` is exclusive.
struct FixedRegion {
  std::uint32_t start;
  std::uint32_t end;

  constexpr std::uint32_t size() const { return end - start; }
};

// Lowest tile SRAM address: the first byte the compiler manages and the
// relocation base of the runtime link.
inline constexpr std::uint32_t TILE_MEMORY_BASE = 0x4C000;
// End of tile SRAM.
inline constexpr std::uint32_t TILE_MEMORY_END = 0xE8000;

// The 8-byte boot segment of every tile image (load the runtime entry into
// register 0 and jump through it); its start is every tile's entry address.
// The 16 bytes below it are never occupied.
inline constexpr FixedRegion RUNTIME_ENTRY_STUB{0x4C010, 0x4C018};
// First executable region of the runtime link.
inline constexpr FixedRegion LOW_EXECUTABLE_REGION{0x4C018, 0x50000};
// Fixed host exchange addresses and the host transfer staging buffer.
inline constexpr FixedRegion HOST_EXCHANGE_APERTURE{0x50000, 0x58000};
// Loaded zero-filled: the completion word at its start, two counter words
// behind it and the runtime's worker stacks from 0x580E0 to its end.
inline constexpr FixedRegion RUNTIME_STATE{0x58000, 0x586E0};
// Every kind of data; the second executable region lies inside it. Its end
// leaves the top 1,104 bytes of SRAM untouched by any package build.
inline constexpr FixedRegion HOST_DATA_RANGE{0x586E0, 0xE7BB0};
// Start of the second executable region (code and exchange rows up to
// EXECUTABLE_END).
inline constexpr std::uint32_t CODE_BASE = 0x5C000;
// End of executable SRAM.
inline constexpr std::uint32_t EXECUTABLE_END = 0x80000;
// Executable SRAM from CODE_BASE up is handed out in elements of this size; an
// element holding any code holds no data.
inline constexpr std::uint32_t EXECUTABLE_ELEMENT_SIZE = 0x4000;

static_assert(TILE_MEMORY_END - TILE_MEMORY_BASE == 0x9C000);
static_assert(RUNTIME_STATE.end == HOST_DATA_RANGE.start);
static_assert(RUNTIME_STATE.size() == 0x6E0);
static_assert(TILE_MEMORY_END - HOST_DATA_RANGE.end == 1104);

}  // namespace zur_package
