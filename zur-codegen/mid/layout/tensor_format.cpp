/*
 * Prints and hashes a format by handing its precision and its layout to their own overloads.
 */
#include "zur-codegen/mid/layout/tensor_format.hpp"

#include "zur-codegen/mid/layout/hasher.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::mid::layout {

void write_debug(zur_common::DebugWriter& w, const TensorFormat& format) {
  w.record("TensorFormat").field("precision", format.precision).field("layout", format.layout).finish();
}

// Both members take part in equality, so both are hashed; a member added to the format and its
// comparison belongs here too if it is to influence the hash.
void hash_append(Hasher& h, const TensorFormat& format) {
  hash_append(h, format.precision);
  hash_append(h, format.layout);
}

}  // namespace zur_codegen::mid::layout

std::size_t std::hash<zur_codegen::mid::layout::TensorFormat>::operator()(
    const zur_codegen::mid::layout::TensorFormat& format) const noexcept {
  return zur_codegen::mid::layout::hash_of(format);
}
