/*
 * Chooses the FP8 format for narrowing an F16 value before its final re-layout. The value's type
 * proposes a producer layout for the target, which is accepted only if its element order equals
 * the target's or both orders have the same panel orientation. Orders without an orientation can
 * therefore pass only by being equal.
 */
#include "zur-codegen/mid/lowering/early_cast_format.hpp"

#include <variant>

#include "zur-codegen/mid/layout/element_order.hpp"

namespace zur_codegen::mid::lowering {

namespace {

enum class Orientation { Row, Column };

// The panel direction an order stores its matrix in; none for orders without one.
std::optional<Orientation> orientation(const layout::ElementOrder& order) {
  using layout::AmpOrder;
  if (const auto* block = std::get_if<layout::ElementOrder::BlockMajor>(&order.value)) {
    return std::holds_alternative<layout::BlockMajorOrder::Matrix>(block->order.value) ? Orientation::Row
                                                                                      : Orientation::Column;
  }
  if (const auto* amp = std::get_if<layout::ElementOrder::Amp>(&order.value)) {
    switch (amp->order) {
      case AmpOrder::TransposedLeft:
        return Orientation::Row;
      case AmpOrder::Left:
      case AmpOrder::TransposedRight:
        return Orientation::Column;
      case AmpOrder::Output:
      case AmpOrder::TransposedOutput:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<layout::TensorFormat> early_cast_format(const layout::TensorType& tensor,
                                                      const layout::TensorFormat& target) {
  const auto* fp8 = std::get_if<layout::Precision::F8F143>(&target.precision.value);
  if (!std::holds_alternative<layout::Precision::F16>(tensor.format.precision.value) || fp8 == nullptr) {
    return std::nullopt;
  }
  auto producer = tensor.fp8_producer_layout(target);
  if (!producer) return std::nullopt;
  const auto from = orientation(producer->order);
  const auto to = orientation(target.layout.order);
  // Two missing orientations do not count as a match. AMP Left against TransposedRight is Column
  // on both sides and passes; TransposedLeft against Left is Row against Column and fails.
  const bool same_orientation = from.has_value() && to.has_value() && *from == *to;
  if (producer->order != target.layout.order && !same_orientation) return std::nullopt;
  // Taking the target's scale exponent leaves the precision already final, so only a re-layout can
  // remain.
  return layout::TensorFormat{.precision = layout::Precision{layout::Precision::F8F143{fp8->scale_exponent}},
                              .layout = std::move(*producer)};
}

}  // namespace zur_codegen::mid::lowering
