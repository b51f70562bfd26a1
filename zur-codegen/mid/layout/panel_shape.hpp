// The rows × columns of the panels in which a tensor is exchanged between
// tiles; every panel is 512 bytes.
#pragma once

#include <cstdint>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::layout {

struct PanelShape {
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;

  friend bool operator==(const PanelShape&, const PanelShape&) = default;
};

// `PanelShape { rows: 32, columns: 16 }`.
void write_debug(zur_common::DebugWriter& w, const PanelShape& shape);

}  // namespace zur_codegen::mid::layout
