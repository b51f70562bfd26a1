// The rest of the sizing pass's layout, after the runtime image and the host
// programs: the generated tile programs, the executable elements their code
// touches, the exchange row tables and the host descriptors. What is left of
// the data range (with the host exchange aperture in front) is where the
// tensors are placed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/memory/address_range.hpp"
#include "zur-codegen/memory/tile_memory_map.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-elf/linked_image.hpp"

namespace zur_codegen::package::assembly {

// The sizes the sizing pass measured and the rooms already made.
struct SupportSizes {
  std::uint32_t linked_end = 0;
  std::uint32_t profile_bytes = 0;
  std::uint32_t host_code_base = 0;
  std::uint32_t host_code_bytes = 0;
  // The "host programs" allocation, when made.
  std::optional<memory::MemoryAllocation> host_programs;
  std::uint32_t host_data_bytes = 0;
  std::uint32_t generated_code_bytes = 0;
  // Where the code was sized; kept when no code needs room.
  std::uint32_t provisional_code_address = 0;
  std::uint32_t exchange_table_bytes = 0;
};

struct SupportMemory {
  // Start of the generated tile programs on every tile.
  std::uint32_t code_address = 0;
  // Start of every tile's exchange row table; the start of host data without
  // table bytes.
  std::uint32_t exchange_base = 0;
  // The "exchange row tables" allocation, when made. Its capacity ends 64
  // bytes before the end of its reserved range.
  std::optional<memory::MemoryAllocation> exchange_tables;
  // The "host descriptors" allocation's bytes, when made.
  std::optional<memory::AddressRange> host_descriptors;
  // The host exchange aperture, then the free data ranges, ascending.
  std::vector<memory::AddressRange> available_ranges;
};

// End of the exchange tables' capacity: 64 bytes before the end of the
// reserved range.
std::uint32_t exchange_capacity_end(const memory::MemoryAllocation& exchange_tables);

// Allocates "generated tile programs", protects the executable elements of
// the linked segments and the code rooms, then allocates "exchange row
// tables" and "host descriptors", each only when it needs bytes. Logs INFO
// "placing generated tile programs" before and "allocated package support
// memory" after. Map refusals are Invalid with the map's text.
std::expected<SupportMemory, PackageBuildError> lay_out_support_memory(
    memory::TileMemoryMap& map, std::span<const zur_elf::LinkedSegment> linked_segments, const SupportSizes& sizes);

}  // namespace zur_codegen::package::assembly
