/*
 * Renders an unpack source as debug text, dispatching on the held alternative to one overload for
 * each.
 */
#include "zur-codegen/kernel/specialization/unpack_source.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::kernel::specialization {
namespace {

void write_variant(zur_common::DebugWriter& w, const UnpackSource::AmpOutput&) { w.unit("AmpOutput"); }
void write_variant(zur_common::DebugWriter& w, const UnpackSource::AmpTransposedLeft&) {
  w.unit("AmpTransposedLeft");
}
void write_variant(zur_common::DebugWriter& w, const UnpackSource::BlockMajor& b) {
  // Written as a tuple because the nested order prints its own name and blocks inside the
  // parentheses.
  w.tuple("BlockMajor").item(b.order).finish();
}

}  // namespace

void write_debug(zur_common::DebugWriter& w, const UnpackSource& source) {
  std::visit([&](const auto& s) { write_variant(w, s); }, source.value);
}

}  // namespace zur_codegen::kernel::specialization
