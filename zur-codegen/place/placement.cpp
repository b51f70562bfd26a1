/*
 * Prints a placement for debugging as one record with the shard addresses and the per-tile free
 * ranges.
 */
#include "zur-codegen/place/placement.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::place {

void write_debug(zur_common::DebugWriter& w, const Placement& placement) {
  w.record("Placement").field("addresses", placement.addresses).field("free_ranges", placement.free_ranges).finish();
}

}  // namespace zur_codegen::place
