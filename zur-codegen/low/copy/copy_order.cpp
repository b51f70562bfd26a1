/*
 * Prints a copy order as its bare enumerator name; the switch has no default, so any other value
 * prints nothing.
 */
#include "zur-codegen/low/copy/copy_order.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::low::copy {

void write_debug(zur_common::DebugWriter& w, CopyOrder order) {
  switch (order) {
    case CopyOrder::Semantic: w.unit("Semantic"); return;
    case CopyOrder::Physical: w.unit("Physical"); return;
    case CopyOrder::Panels: w.unit("Panels"); return;
  }
}

}  // namespace zur_codegen::low::copy
