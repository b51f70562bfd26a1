/*
 * Prints work items and work lists for debugging. `write_debug` visits the variant, and overload
 * resolution picks the `write_variant` for the alternative held, so a new alternative without its
 * own overload fails to compile. Items with a single value print as tuples, the checkpoint with
 * its two values as a record.
 */
#include "zur-codegen/low/tile_work.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::low {
namespace {

void write_variant(zur_common::DebugWriter& w, const TileWork::Exchange& work) {
  w.tuple("Exchange").item(work.phase).finish();
}
void write_variant(zur_common::DebugWriter& w, const TileWork::Copy& work) { w.tuple("Copy").item(work.copy).finish(); }
void write_variant(zur_common::DebugWriter& w, const TileWork::Kernel& work) {
  w.tuple("Kernel").item(work.run).finish();
}
void write_variant(zur_common::DebugWriter& w, const TileWork::Repeat& work) {
  w.tuple("Repeat").item(work.run).finish();
}
void write_variant(zur_common::DebugWriter& w, const TileWork::Checkpoint& work) {
  w.record("Checkpoint").field("parity", work.parity).field("operation", work.operation).finish();
}

}  // namespace

void write_debug(zur_common::DebugWriter& w, const TileWork& work) {
  std::visit([&](const auto& item) { write_variant(w, item); }, work.value);
}

void write_debug(zur_common::DebugWriter& w, const TileWorkList& list) {
  // The work comes before the tile number, in the order the fields are declared.
  w.record("TileWorkList").field("work", list.work).field("tile", list.tile).finish();
}

}  // namespace zur_codegen::low
