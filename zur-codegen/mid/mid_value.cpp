/*
 * Prints program values and program inputs as debug records. An input shows only the id of its
 * value, so its type has to be looked up among the program's values.
 */
#include "zur-codegen/mid/mid_value.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::mid {

void write_debug(zur_common::DebugWriter& w, const MidValue& value) {
  w.record("MidValue")
      .field("id", value.id)
      .field("tile_offset", value.tile_offset)
      .field("tensor_type", value.tensor_type)
      .field("origin", value.origin)
      .field("storage_group", value.storage_group)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const MidInput& input) {
  w.record("MidInput").field("name", input.name).field("kind", input.kind).field("value", input.value).finish();
}

}  // namespace zur_codegen::mid
