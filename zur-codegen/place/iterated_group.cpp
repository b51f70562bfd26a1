/*
 * Writes a group to the debug writer as one record, with its fields in the order the struct
 * declares them.
 */
#include "zur-codegen/place/iterated_group.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::place {

void write_debug(zur_common::DebugWriter& w, const IteratedGroup& group) {
  w.record("IteratedGroup")
      .field("blocks", group.blocks)
      .field("stride", group.stride)
      .field("alignment", group.alignment)
      .field("tile", group.tile)
      .finish();
}

}  // namespace zur_codegen::place
