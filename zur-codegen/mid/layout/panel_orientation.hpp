// Which way the 512-byte exchange panels of an operand order run: their long
// side down the rows or along the columns. Row-major and the AMP output orders
// have no panels.
#pragma once

#include <cstdint>
#include <optional>

#include "zur-codegen/mid/layout/element_order.hpp"

namespace zur_codegen::mid::layout {

enum class PanelOrientation : std::uint8_t { Rows, Columns };

std::optional<PanelOrientation> panel_orientation(const ElementOrder& order);

}  // namespace zur_codegen::mid::layout
