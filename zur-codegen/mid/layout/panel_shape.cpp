/*
 * Prints a panel shape as a record of its two sides, rows first.
 */
#include "zur-codegen/mid/layout/panel_shape.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::mid::layout {

void write_debug(zur_common::DebugWriter& w, const PanelShape& shape) {
  w.record("PanelShape").field("rows", shape.rows).field("columns", shape.columns).finish();
}

}  // namespace zur_codegen::mid::layout
