/*
 * Appends values whose id is their index, and lets an automatic input take a layout once.
 */
#include "zur-codegen/mid/lowering/lowering_state.hpp"

#include <utility>

#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::mid::lowering {

MidValueId LoweringState::next_id() const {
  const auto index = zur_common::checked_cast<std::uint32_t>(values.size());
  ZUR_ASSERT(index.has_value(), "a program holds at most 2^32 values");
  return MidValueId{*index};
}

MidValueId LoweringState::derived_value(MidValueId source, layout::TensorType type) {
  const MidValueId id = next_id();
  // This reference points into `values`, so everything needed is copied out before push_back,
  // which may reallocate the vector.
  const MidValue& from = value(source);
  MidValue derived{.id = id,
                   .tile_offset = from.tile_offset,
                   .tensor_type = std::move(type),
                   .origin = from.origin,
                   .storage_group = from.storage_group};
  values.push_back(std::move(derived));
  if (parameters.contains(source)) parameters.insert(id);
  return id;
}

bool LoweringState::retarget_automatic_input(MidValueId id, layout::Layout layout) {
  // Erasing doubles as the test: a second call for the same id finds nothing and leaves the first
  // layout in place.
  if (automatic_inputs.erase(id) == 0) return false;
  value(id).tensor_type.format.layout = std::move(layout);
  return true;
}

}  // namespace zur_codegen::mid::lowering
