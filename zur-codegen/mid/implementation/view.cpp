/*
 * Rewrites a reshape or a slice as one emitted copy, with the operator's kind deciding which part
 * of the coordinate mapping is filled in.
 */
#include "zur-codegen/mid/implementation/view.hpp"

#include <cstdint>
#include <variant>
#include <vector>

namespace zur_codegen::mid::implementation {

std::optional<MidValueId> view(Builder& builder, const op::MidOperator& op, const layout::TensorType& output) {
  const MidValueId input{0};
  primitive::CoordinateMapping mapping;
  if (const auto* reshape = std::get_if<op::MidOperator::View>(&op.value)) {
    mapping.view = reshape->view;
  } else if (const auto* slice = std::get_if<op::MidOperator::Slice>(&op.value)) {
    // One offset per input dimension: slicing axis 1 from 5 on a rank-3 input gives {0, 5, 0}. The
    // slice's start is all that is read here; the result's extent is that of `output`.
    mapping.offsets.assign(builder.type(input).shape.rank(), 0);
    // A slice axis beyond the input cannot pass plan legality; refuse it all the same.
    if (slice->slice.axis >= mapping.offsets.size()) return std::nullopt;
    mapping.offsets[slice->slice.axis] = slice->slice.start;
  } else {
    return std::nullopt;
  }
  return builder.emit({input}, output,
                      primitive::Primitive{primitive::Primitive::Copy{.mapping = std::move(mapping), .reuse_local = false}});
}

}  // namespace zur_codegen::mid::implementation
