/*
 * Hands out the remaining rooms of the tile memory map in a fixed order and reports what is left
 * for tensors. Code gets its room first, then the elements that hold code are protected, and only
 * then are the exchange tables and host descriptors placed. A size of zero skips the allocation
 * and leaves a default address or an empty optional. The map is changed in place, so after an
 * error it still holds the rooms made up to that point.
 */
#include "zur-codegen/package/assembly/support_memory.hpp"

#include "zur-codegen/package/protect_executable_elements.hpp"
#include "zur-common/log.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace zur_codegen::package::assembly {

namespace {

using zur_common::log::field;
using zur_package::CODE_BASE;
using zur_package::EXECUTABLE_END;
using zur_package::HOST_DATA_RANGE;
using zur_package::HOST_EXCHANGE_APERTURE;

// Used both in the request for the exchange tables and in `exchange_capacity_end`; the two must
// agree, or the capacity would be computed from a gap that was never asked for.
constexpr std::uint32_t kExchangeTrailingBytes = 64;

// Wraps a map refusal as a `PackageBuildError`, so the callers below can forward the error as it
// is.
std::expected<memory::MemoryAllocation, PackageBuildError> allocate_support(memory::TileMemoryMap& map,
                                                                            const memory::MemoryRequest& request) {
  auto allocation = map.allocate(request);
  if (!allocation) return std::unexpected(PackageBuildError(allocation.error()));
  return *allocation;
}

}  // namespace

// Counts back from the end of `reserved`, not of `range`: a reserved end of 0x60040 gives 0x60000.
// The argument must come from a request with these trailing bytes, otherwise the result cuts into
// the table's own room.
std::uint32_t exchange_capacity_end(const memory::MemoryAllocation& exchange_tables) {
  return exchange_tables.reserved.second - kExchangeTrailingBytes;
}

std::expected<SupportMemory, PackageBuildError> lay_out_support_memory(
    memory::TileMemoryMap& map, std::span<const zur_elf::LinkedSegment> linked_segments, const SupportSizes& sizes) {
  // Logged ahead of the first allocation, so the free executable ranges are on record if the code
  // does not fit.
  ZUR_LOG(Info, "zur_codegen::package::assembly", "placing generated tile programs",
          field("linked_end", sizes.linked_end), field("host_code_base", sizes.host_code_base),
          field("host_code_bytes", sizes.host_code_bytes), field("generated_code_bytes", sizes.generated_code_bytes),
          field("exchange_table_bytes", sizes.exchange_table_bytes),
          field("executable_ranges", map.free_ranges(CODE_BASE, EXECUTABLE_END)));

  SupportMemory support;
  support.code_address = sizes.provisional_code_address;
  std::optional<memory::MemoryAllocation> generated;
  if (sizes.generated_code_bytes > 0) {
    auto allocation = allocate_support(map, {.name = "generated tile programs",
                                             .lower = CODE_BASE,
                                             .upper = EXECUTABLE_END,
                                             .size = sizes.generated_code_bytes,
                                             .start_alignment = 8,
                                             .end_alignment = 8,
                                             .trailing_bytes = 0});
    if (!allocation) return std::unexpected(std::move(allocation.error()));
    generated = *allocation;
    // Replaces the provisional address. Branches and addresses in the final code must be based on
    // this one.
    support.code_address = allocation->range.first;
  }

  std::vector<memory::AddressRange> code_ranges;
  for (const zur_elf::LinkedSegment& segment : linked_segments) {
    // Segments were reserved whole, so their ends fit 32 bits.
    code_ranges.emplace_back(segment.address, static_cast<std::uint32_t>(segment.address + segment.size));
  }
  // The reserved range is used and not just the programs' bytes, so the 64 trailing bytes of the
  // host programs are covered as well.
  if (sizes.host_programs) code_ranges.push_back(sizes.host_programs->reserved);
  if (generated) code_ranges.push_back(generated->reserved);
  // Has to run before the tables and descriptors are allocated, because their search range can
  // reach executable memory; protected later, an element could already hold both code and data.
  if (auto protected_ = protect_executable_elements(map, code_ranges); !protected_) {
    return std::unexpected(std::move(protected_.error()));
  }

  support.exchange_base = HOST_DATA_RANGE.start;
  if (sizes.exchange_table_bytes > 0) {
    // The tables go before the descriptors: 0x4000 alignment at both ends is much harder to
    // satisfy than 4 bytes, and a small block placed first could split the space they need. Their
    // upper limit is `EXECUTABLE_END`, while the descriptors must end within the host data range.
    auto allocation = allocate_support(map, {.name = "exchange row tables",
                                             .lower = HOST_DATA_RANGE.start,
                                             .upper = EXECUTABLE_END,
                                             .size = sizes.exchange_table_bytes,
                                             .start_alignment = 0x4000,
                                             .end_alignment = 0x4000,
                                             .trailing_bytes = kExchangeTrailingBytes});
    if (!allocation) return std::unexpected(std::move(allocation.error()));
    support.exchange_base = allocation->range.first;
    support.exchange_tables = *allocation;
  }

  if (sizes.host_data_bytes > 0) {
    auto allocation = allocate_support(map, {.name = "host descriptors",
                                             .lower = HOST_DATA_RANGE.start,
                                             .upper = HOST_DATA_RANGE.end,
                                             .size = sizes.host_data_bytes,
                                             .start_alignment = 4,
                                             .end_alignment = 4,
                                             .trailing_bytes = 0});
    if (!allocation) return std::unexpected(std::move(allocation.error()));
    support.host_descriptors = allocation->range;
  }

  // The aperture was reserved in the map by `lay_out_runtime_memory`, so it is added by hand to
  // make it usable for tensors.
  support.available_ranges.emplace_back(HOST_EXCHANGE_APERTURE.start, HOST_EXCHANGE_APERTURE.end);
  // Asked only after the last allocation, so the ranges leave out the tables and descriptors just
  // placed.
  for (const memory::AddressRange& range : map.free_ranges(HOST_DATA_RANGE.start, HOST_DATA_RANGE.end)) {
    support.available_ranges.push_back(range);
  }
  ZUR_LOG(Info, "zur_codegen::package::assembly", "allocated package support memory",
          field("linked_end", sizes.linked_end), field("profile_bytes", sizes.profile_bytes),
          field("exchange_table_bytes", sizes.exchange_table_bytes), field("host_code_bytes", sizes.host_code_bytes),
          field("host_data_bytes", sizes.host_data_bytes), field("generated_code_bytes", sizes.generated_code_bytes),
          field("code_address", support.code_address), field("available_ranges", support.available_ranges));
  return support;
}

}  // namespace zur_codegen::package::assembly
