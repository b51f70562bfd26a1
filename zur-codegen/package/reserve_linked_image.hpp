// Takes the bytes a runtime link placed out of a tile memory map, so that no
// later allocation lands on linked code.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "zur-codegen/memory/tile_memory_map.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-elf/linked_image.hpp"

namespace zur_codegen::package {

// Reserves every segment, in order, under `name` (static text the map keeps).
// A segment longer than 0xFFFFFFFF bytes fails with `Integer`, one whose end
// overflows with Invalid "linked runtime segment range overflow", and a map
// refusal with Invalid carrying the map's text. The first failure stops the
// work; the reservations made before it stay.
std::expected<void, PackageBuildError> reserve_linked_image(memory::TileMemoryMap& map,
                                                            std::span<const zur_elf::LinkedSegment> segments,
                                                            std::string_view name);

}  // namespace zur_codegen::package
