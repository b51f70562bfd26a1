/*
 * Builds the gate and finish bindings, then plans the host programs twice, because their size is
 * known only after planning and their address only after allocation. The first plan yields a size,
 * the map turns it into a base, and the second plan at that base is the one returned. Data
 * segments of the final plan are reserved at the end, so that whatever is placed in the map later
 * avoids them.
 */
#include "zur-codegen/package/tile_program/tile_program_host.hpp"

#include <string>
#include <utility>

#include "zur-codegen/host/plan.hpp"
#include "zur-codegen/package/protect_executable_elements.hpp"
#include "zur-codegen/package/runtime_link.hpp"
#include "zur-codegen/package/runtime_symbols.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace zur_codegen::package::tile_program {

namespace {

constexpr std::uint32_t kHostProgramAlignment = 8;
// Behind the completion word: written by the host before a run, read back after it.
constexpr std::uint32_t kRunGateAddress = COMPLETION_WORD_ADDRESS + 4;
constexpr std::uint32_t kRunFinishAddress = COMPLETION_WORD_ADDRESS + 8;
constexpr std::uint32_t kFlagExecutable = 4;

// One memory map stands for all tiles, so each tile is offered the same free data ranges. They are
// read from the map on every call, and a second plan therefore sees what was allocated in between.
std::expected<host::HostPackagePlan, PackageBuildError> plan_host_at(const memory::TileMemoryMap& map,
                                                                     const TileProgramHost& bindings,
                                                                     std::uint16_t tile_count, std::uint32_t base) {
  const std::vector<std::vector<memory::AddressRange>> data_ranges(
      tile_count, map.free_ranges(zur_package::HOST_DATA_RANGE.start, zur_package::HOST_DATA_RANGE.end));
  return host::plan({}, bindings.inputs, bindings.outputs, tile_count, base, data_ranges);
}

}  // namespace

zur_package::Binding word_binding(std::string_view name, std::uint32_t tile, std::uint32_t address) {
  return {std::string(name), "u32", {1}, {{tile, address, 0, 4}}};
}

std::expected<TileProgramHost, PackageBuildError> place_tile_program_host(
    memory::TileMemoryMap& map, std::span<const zur_package::Binding> bindings,
    std::span<const std::uint16_t> physical_tiles) {
  ZUR_ASSERT(!physical_tiles.empty(), "a package without tiles");
  auto tile_count = zur_common::checked_cast<std::uint16_t>(physical_tiles.size());
  if (!tile_count) return std::unexpected(PackageBuildError(IntegerConversionError{}));
  // Bindings name physical tiles, so logical tile 0 is translated before the gate and finish words
  // are bound.
  const std::uint32_t gate_tile = physical_tiles.front();
  TileProgramHost host;
  host.inputs = {word_binding(RUN_GATE_BINDING, gate_tile, kRunGateAddress)};
  host.outputs.assign(bindings.begin(), bindings.end());
  host.outputs.push_back(word_binding(RUN_FINISH_BINDING, gate_tile, kRunFinishAddress));

  using zur_package::CODE_BASE;
  using zur_package::EXECUTABLE_END;
  // A provisional base for measuring; the real one comes from the allocation below.
  auto candidate = map.next_free(CODE_BASE, CODE_BASE, EXECUTABLE_END, kHostProgramAlignment, "host programs");
  if (!candidate) return std::unexpected(PackageBuildError(candidate.error()));
  auto sized = plan_host_at(map, host, *tile_count, *candidate);
  if (!sized) return std::unexpected(std::move(sized.error()));
  // Checked before the unsigned subtraction, which would otherwise wrap to a huge size.
  if (sized->code_end < *candidate) return std::unexpected(invalid("host program size underflow"));
  const std::uint32_t size = sized->code_end - *candidate;

  std::uint32_t base = *candidate;
  // Without host code there is nothing to allocate, and the candidate stays the base for the final
  // plan.
  if (size > 0) {
    auto placed = map.allocate({.name = "host programs",
                                .lower = CODE_BASE,
                                .upper = EXECUTABLE_END,
                                .size = size,
                                .start_alignment = kHostProgramAlignment,
                                .end_alignment = kHostProgramAlignment});
    if (!placed) return std::unexpected(PackageBuildError(placed.error()));
    base = placed->range.first;
    const memory::AddressRange code[] = {placed->range};
    // Done before the final plan, so that its free data ranges already leave out the protected
    // elements.
    if (auto guarded = protect_executable_elements(map, code); !guarded) {
      return std::unexpected(std::move(guarded.error()));
    }
  }

  auto final_plan = plan_host_at(map, host, *tile_count, base);
  if (!final_plan) return std::unexpected(std::move(final_plan.error()));
  // The new plan must fit the range allocated for the old one: with a size of 0x40, code that now
  // takes 0x48 bytes would run into whatever follows. The first comparison keeps the subtraction
  // from wrapping.
  if (final_plan->code_end < base || final_plan->code_end - base > size) {
    return std::unexpected(invalid("host program grew after placement"));
  }
  std::vector<memory::AddressRange> host_data;
  for (const std::vector<zur_package::Segment>& tile : final_plan->segments) {
    for (const zur_package::Segment& segment : tile) {
      // Executable segments are skipped because the "host programs" allocation already covers the
      // code.
      if ((segment.flags & kFlagExecutable) != 0) continue;
      auto end = zur_common::checked_add(segment.address, segment.memory_size);
      ZUR_ASSERT(end.has_value(), "host plan segment beyond the address space");
      host_data.emplace_back(segment.address, *end);
    }
  }
  // Different tiles can use the same data addresses, and in the one shared map these must become a
  // single reservation.
  for (const auto& [start, end] : memory::merge_ranges(std::move(host_data))) {
    if (start == end) continue;
    if (auto reserved = map.reserve("host program data", start, end); !reserved) {
      return std::unexpected(PackageBuildError(reserved.error()));
    }
  }
  host.plan = std::move(*final_plan);
  return host;
}

}  // namespace zur_codegen::package::tile_program
