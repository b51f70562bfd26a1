/*
 * Carries a running start tile through the listed values and writes it to every member of each
 * one's storage group.
 */
#include "zur-codegen/mid/consecutive_rotation.hpp"

#include <cstdint>

#include "zur-common/error.hpp"

namespace zur_codegen::mid {

bool rotate_consecutively(MidProgram& program, const MidProgram& before, std::span<const MidValueId> listed) {
  if (listed.empty()) return false;
  ZUR_ASSERT(program.tile_count > 0);
  const std::uint32_t tiles = program.tile_count;
  std::uint32_t start = before.values[listed.front().index].tile_offset;
  bool changed = false;
  for (const MidValueId id : listed) {
    const MidValueId group = program.values[id.index].storage_group;
    for (MidValue& value : program.values) {
      if (value.storage_group != group) continue;
      changed = changed || value.tile_offset != start;
      value.tile_offset = static_cast<std::uint16_t>(start);
    }
    // On 64 tiles, a 48-tile value starting at 32 puts the next start at (48 + 32) % 64 = 16.
    start = (program.values[id.index].tensor_type.format.layout.tiling.tile_count + start) % tiles;
  }
  return changed;
}

}  // namespace zur_codegen::mid
