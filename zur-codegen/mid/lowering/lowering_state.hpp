// The program values of one lowering while it is being planned, with the
// automatic parameter inputs whose layout the first consumer may still choose
// and the set of parameters and everything derived from them. Values are only
// appended (entry i has id i); `automatic_inputs` only loses entries once the
// inputs exist and stays a subset of `parameters`, which only grows.
#pragma once

#include <set>
#include <vector>

#include "zur-codegen/mid/layout/layout.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/mid_value.hpp"
#include "zur-codegen/mid/mid_value_id.hpp"

namespace zur_codegen::mid::lowering {

struct LoweringState {
  std::vector<MidValue> values;
  std::set<MidValueId> automatic_inputs;
  std::set<MidValueId> parameters;

  // A new value of `type` standing for the same graph value as `source`, in
  // its storage group and rotation, and a parameter when `source` is one.
  MidValueId derived_value(MidValueId source, layout::TensorType type);
  // Gives a still-automatic input `layout` (shape and precision stay) and
  // makes it fixed; false, changing nothing, when it is no longer automatic.
  bool retarget_automatic_input(MidValueId value, layout::Layout layout);

  const MidValue& value(MidValueId id) const { return values[id.index]; }
  MidValue& value(MidValueId id) { return values[id.index]; }
  MidValueId next_id() const;
};

}  // namespace zur_codegen::mid::lowering
