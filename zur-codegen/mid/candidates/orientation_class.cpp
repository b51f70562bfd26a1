/*
 * Sorts an element order into class A or B by looking at its variant alternative and, for AMP, at
 * the enumerator. Orders that match neither alternative, and the AMP result orders, yield an empty
 * optional.
 */
#include "zur-codegen/mid/candidates/orientation_class.hpp"

#include <variant>

namespace zur_codegen::mid::candidates {

std::optional<OrientationClass> orientation_class(const layout::ElementOrder& order) {
  using layout::AmpOrder;
  using layout::BlockMajorOrder;
  using layout::ElementOrder;
  if (const auto* blocked = std::get_if<ElementOrder::BlockMajor>(&order.value)) {
    // Only the alternative counts, not the block dimensions, so matrices with different block
    // sizes share a class.
    return std::holds_alternative<BlockMajorOrder::Matrix>(blocked->order.value) ? OrientationClass::A
                                                                                  : OrientationClass::B;
  }
  if (const auto* amp = std::get_if<ElementOrder::Amp>(&order.value)) {
    switch (amp->order) {
      case AmpOrder::TransposedLeft:
        return OrientationClass::A;
      case AmpOrder::Left:
      case AmpOrder::TransposedRight:
        return OrientationClass::B;
      case AmpOrder::Output:
      case AmpOrder::TransposedOutput:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace zur_codegen::mid::candidates
