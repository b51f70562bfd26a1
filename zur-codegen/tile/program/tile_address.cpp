/*
 * Prints an address in the form it holds: a fixed address as a one-item tuple, a pointer-based one
 * as a record with named fields.
 */
#include "zur-codegen/tile/program/tile_address.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::tile::inline program {

void write_debug(zur_common::DebugWriter& w, const TileAddress& address) {
  if (const auto* absolute = std::get_if<TileAddress::Absolute>(&address.value)) {
    w.tuple("Absolute").item(absolute->address).finish();
    return;
  }
  const auto& relative = std::get<TileAddress::Relative>(address.value);
  w.record("Relative").field("pointer", relative.pointer).field("offset", relative.offset).finish();
}

}  // namespace zur_codegen::tile::program
