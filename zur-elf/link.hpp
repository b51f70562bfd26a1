// The static linker: keeps the sections reachable from the entry and the
// retained symbols, places them first-fit into the executable regions, builds
// the image bytes, resolves symbols and applies the ZUR relocations. A pure
// function of its inputs; every failure ends the link with no partial result.
// `PreparedLink` does it in two halves, for images that differ only in the
// values of their absolute symbols.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zur-elf/elf_error.hpp"
#include "zur-elf/link_options.hpp"
#include "zur-elf/linked_image.hpp"

namespace zur_elf {

// `objects` holds one ELF object per buffer, in the order that decides placement.
std::expected<LinkedImage, ElfError> link(std::span<const std::vector<std::uint8_t>> objects,
                                          const LinkOptions& options);

}  // namespace zur_elf
