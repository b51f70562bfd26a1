/*
 * Derives the panel direction from the element order alone, looking first at block-major orders,
 * then at AMP orders.
 */
#include "zur-codegen/mid/layout/panel_orientation.hpp"

#include <variant>

namespace zur_codegen::mid::layout {

std::optional<PanelOrientation> panel_orientation(const ElementOrder& order) {
  if (const auto* block_major = std::get_if<ElementOrder::BlockMajor>(&order.value)) {
    // Any block-major order other than Matrix counts as Columns.
    return std::holds_alternative<BlockMajorOrder::Matrix>(block_major->order.value) ? PanelOrientation::Rows
                                                                                   : PanelOrientation::Columns;
  }
  if (const auto* amp = std::get_if<ElementOrder::Amp>(&order.value)) {
    switch (amp->order) {
      case AmpOrder::TransposedLeft: return PanelOrientation::Rows;
      case AmpOrder::Left:
      case AmpOrder::TransposedRight: return PanelOrientation::Columns;
      case AmpOrder::Output:
      case AmpOrder::TransposedOutput: return std::nullopt;
    }
  }
  // Row-major order ends up here, since it is neither block-major nor AMP.
  return std::nullopt;
}

}  // namespace zur_codegen::mid::layout
