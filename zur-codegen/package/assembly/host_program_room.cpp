/*
 * Plans the host transfers twice over the same bindings to turn a size that depends on its own
 * address into room in the tile memory map. The first plan starts at a free address asked of the
 * map, and only its length is used. That length becomes the allocation, and the second plan is
 * made at the address the allocation returned. The map belongs to the caller and is changed in
 * place, so ranges the host programs must stay clear of have to be reserved in it beforehand.
 */
#include "zur-codegen/package/assembly/host_program_room.hpp"

#include <vector>

#include "zur-codegen/host/plan.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace zur_codegen::package::assembly {

std::expected<HostProgramRoom, PackageBuildError> size_host_programs(memory::TileMemoryMap& map,
                                                                     const bindings::PackageBindings& bindings,
                                                                     std::uint16_t device_tiles) {
  using zur_package::CODE_BASE;
  using zur_package::EXECUTABLE_END;
  using zur_package::HOST_DATA_RANGE;
  const std::vector<std::vector<memory::AddressRange>> data_ranges(device_tiles,
                                                                   {{HOST_DATA_RANGE.start, HOST_DATA_RANGE.end}});
  // Both plans go through this lambda, so they differ in the code base alone.
  const auto plan_at = [&](std::uint32_t base) {
    return host::plan(bindings.weights, bindings.inputs, bindings.outputs, device_tiles, base, data_ranges);
  };

  HostProgramRoom room;
  const auto first_free = map.next_free(CODE_BASE, CODE_BASE, EXECUTABLE_END, 4, "host programs");
  if (!first_free) return std::unexpected(PackageBuildError(first_free.error()));
  room.base = *first_free;
  auto sized = plan_at(room.base);
  if (!sized) return std::unexpected(std::move(sized.error()));
  // The subtraction below is unsigned: an end of 0x100 under a base of 0x104 would wrap to
  // 0xFFFFFFFC bytes.
  if (sized->code_end < room.base) return std::unexpected(PackageBuildError::invalid("host program size underflow"));
  room.bytes = sized->code_end - room.base;

  // With no bytes the base stays at the probed address and the second plan is made there again.
  if (room.bytes > 0) {
    auto allocation = map.allocate({.name = "host programs",
                                    .lower = CODE_BASE,
                                    .upper = EXECUTABLE_END,
                                    .size = room.bytes,
                                    .start_alignment = 8,
                                    .end_alignment = 8,
                                    .trailing_bytes = 64});
    if (!allocation) return std::unexpected(PackageBuildError(allocation.error()));
    // The probe asked for 4-byte alignment and the allocation asks for 8, so the start can move; a
    // probe ending in 4 cannot be kept.
    room.base = allocation->range.first;
    room.allocation = *allocation;
  }
  auto planned = plan_at(room.base);
  if (!planned) return std::unexpected(std::move(planned.error()));
  room.plan = std::move(*planned);
  return room;
}

}  // namespace zur_codegen::package::assembly
