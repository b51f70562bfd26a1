// Whether a repeat body can produce a value in the storage of one of its
// arguments: the value is the argument itself, or its producer writes it in
// place of an operand that can in turn alias the argument.
#pragma once

#include <span>

#include "zur-codegen/mid/mid_operation.hpp"
#include "zur-codegen/mid/mid_value_id.hpp"

namespace zur_codegen::low::expand::repeat {

// Only the first producer of `value` among `operations` is followed: an
// operator whose plan lets its output alias inputs (positions past its input
// list ignored), or a compute primitive with an output alias for `value`.
bool value_can_alias(mid::MidValueId value, mid::MidValueId argument, std::span<const mid::MidOperation> operations);

}  // namespace zur_codegen::low::expand::repeat
