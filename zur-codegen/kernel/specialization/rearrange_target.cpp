/*
 * Renders a rearrangement target as debug text by visiting its variant and handing the held
 * alternative to the matching overload.
 */
#include "zur-codegen/kernel/specialization/rearrange_target.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::kernel::specialization {
namespace {

void write_variant(zur_common::DebugWriter& w, const RearrangeTarget::AmpLeft&) { w.unit("AmpLeft"); }
void write_variant(zur_common::DebugWriter& w, const RearrangeTarget::AmpTransposedRight&) {
  w.unit("AmpTransposedRight");
}
void write_variant(zur_common::DebugWriter& w, const RearrangeTarget::BlockMajor& b) {
  w.record("BlockMajor").field("row_block", b.row_block).field("column_block", b.column_block).finish();
}

}  // namespace

void write_debug(zur_common::DebugWriter& w, const RearrangeTarget& target) {
  // Overload resolution happens at compile time, so an alternative added without its own writer
  // fails to build.
  std::visit([&](const auto& t) { write_variant(w, t); }, target.value);
}

}  // namespace zur_codegen::kernel::specialization
