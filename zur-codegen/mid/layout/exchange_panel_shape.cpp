// TensorFormat::exchange_panel_shape: every panel is 512 bytes, so FP8 panels
// are 32 elements along the long side where F16 panels are 16 × 16; the long
// side follows the orientation of the operand order.
#include <cstdint>
#include <optional>
#include <variant>

#include "zur-codegen/mid/layout/panel_orientation.hpp"
#include "zur-codegen/mid/layout/tensor_format.hpp"

namespace zur_codegen::mid::layout {

std::optional<PanelShape> TensorFormat::exchange_panel_shape() const {
  std::uint32_t long_side = 0;
  if (std::holds_alternative<Precision::F8F143>(precision.value)) long_side = 32;
  if (std::holds_alternative<Precision::F16>(precision.value)) long_side = 16;
  if (long_side == 0) return std::nullopt;
  const auto orientation = panel_orientation(layout.order);
  if (!orientation) return std::nullopt;
  if (*orientation == PanelOrientation::Rows) return PanelShape{.rows = long_side, .columns = 16};
  return PanelShape{.rows = 16, .columns = long_side};
}

}  // namespace zur_codegen::mid::layout
