// Questions other subsystems ask of a package: a tile's flat memory image for
// the loader and the symbolic name of a program counter for diagnostics.
#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "zur-common/checked.hpp"
#include "zur-common/log.hpp"
#include "zur-package/application.hpp"

namespace zur_package {

std::expected<std::vector<std::uint8_t>, PackageError> Application::tile_image(std::uint32_t physical_tile) const {
  auto tile = std::find_if(tiles.begin(), tiles.end(),
                           [&](const TileImage& t) { return t.physical_tile == physical_tile; });
  if (tile == tiles.end()) return std::unexpected(PackageError::invalid(fmt::format("unknown tile {}", physical_tile)));
  if (tile->segments.empty()) return std::unexpected(PackageError::invalid("tile has no loadable segments"));

  // Computed in 64 bits so that even an unvalidated package cannot wrap.
  std::uint64_t base = tile->segments.front().address;
  std::uint64_t top = 0;
  for (const auto& segment : tile->segments) {
    base = std::min<std::uint64_t>(base, segment.address);
    top = std::max<std::uint64_t>(top, std::uint64_t{segment.address} + segment.memory_size);
  }
  std::vector<std::uint8_t> image(top - base, 0);
  ZUR_LOG(Trace, "zur_package", "reconstructing tile image", zur_common::log::field("physical_tile", physical_tile),
          zur_common::log::field_raw("load_base", fmt::format("0x{:x}", base)),
          zur_common::log::field("image_bytes", image.size()));

  for (const auto& segment : tile->segments) {
    std::size_t offset = segment.address - base;
    // Validation keeps every segment's data inside its memory size; the clamp
    // only guards images asked of packages that were never validated.
    std::size_t count = std::min(segment.data.size(), image.size() - offset);
    if (count != 0) std::memcpy(image.data() + offset, segment.data.data(), count);
  }
  return image;
}

std::optional<std::string> Application::symbolize_pc(std::uint32_t physical_tile, std::uint32_t pc) const {
  auto region = std::find_if(debug_regions.begin(), debug_regions.end(), [&](const DebugRegion& r) {
    return (r.tile == ALL_TILES || r.tile == physical_tile) && r.start <= pc &&
           pc < zur_common::saturating_add(r.start, r.size);
  });
  if (region == debug_regions.end()) return std::nullopt;
  if (region->tile != ALL_TILES) return fmt::format("{}+0x{:x}", region->name, pc - region->start);

  // A region for every tile stands for the common code: name the nearest
  // symbol at or below the counter, the last listed among equals.
  const DebugSymbol* best = nullptr;
  for (const auto& symbol : debug_symbols) {
    if (symbol.address <= pc && (best == nullptr || symbol.address >= best->address)) best = &symbol;
  }
  if (best == nullptr) return fmt::format("{}+0x{:x}", region->name, pc - region->start);
  return fmt::format("{}+0x{:x}", best->name, pc - best->address);
}

}  // namespace zur_package
