// The view branch of operator implementation: a reshaping view or a slice of
// the single input, always one copy under the matching coordinate mapping,
// even when it maps every element to itself.
#pragma once

#include <optional>

#include "zur-codegen/mid/implementation/builder.hpp"
#include "zur-codegen/mid/operator/mid_operator.hpp"

namespace zur_codegen::mid::implementation {

// None for an operator that is neither a view nor a slice.
std::optional<MidValueId> view(Builder& builder, const op::MidOperator& op, const layout::TensorType& output);

}  // namespace zur_codegen::mid::implementation
