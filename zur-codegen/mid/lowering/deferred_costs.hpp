// Deferred results: an operator whose result is only its input seen through
// a view costs nothing while a consumer reads the view in its place (claims
// it); a deferral nobody claims gets its full, unfused cost back.
#pragma once

#include <vector>

#include "zur-codegen/mid/mid_operation.hpp"
#include "zur-codegen/mid/mid_value_id.hpp"

namespace zur_codegen::mid::lowering {

// The producer of every present deferred input of every operator, in list order.
std::vector<MidValueId> deferred_claims(const std::vector<MidOperation>& operations);

// Gives every unclaimed deferred operator its unfused cycles back and drops
// its deferred output; whether any operation changed.
bool restore_unclaimed_deferred_costs(std::vector<MidOperation>& operations);

}  // namespace zur_codegen::mid::lowering
