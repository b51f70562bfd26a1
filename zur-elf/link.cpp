/*
 * Links in one call: prepares the objects, then binds the absolute symbols from the same options.
 * A failed preparation is returned unchanged.
 */
#include "zur-elf/link.hpp"

#include "zur-elf/prepared_link.hpp"

namespace zur_elf {

std::expected<LinkedImage, ElfError> link(std::span<const std::vector<std::uint8_t>> objects,
                                          const LinkOptions& options) {
  auto prepared = PreparedLink::prepare(objects, options);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return prepared->link_with(options.absolute_symbols);
}

}  // namespace zur_elf
