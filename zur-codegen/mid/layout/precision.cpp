/*
 * Gives the element size, debug text and hash of a precision, each chosen by the variant
 * alternative it holds.
 */
#include "zur-codegen/mid/layout/precision.hpp"

#include "zur-codegen/mid/layout/hasher.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::mid::layout {

std::uint32_t Precision::element_size() const {
  // Indexed by the variant's position, so the entries must keep the order F8F143, F16, F32: F16
  // has index 1 and takes 2 bytes.
  static constexpr std::uint32_t kSizes[] = {1, 2, 4};
  return kSizes[value.index()];
}

void write_debug(zur_common::DebugWriter& w, const Precision::F8F143& precision) {
  w.record("F8F143").field("scale_exponent", precision.scale_exponent).finish();
}
void write_debug(zur_common::DebugWriter& w, const Precision::F16&) { w.unit("F16"); }
void write_debug(zur_common::DebugWriter& w, const Precision::F32&) { w.unit("F32"); }
void write_debug(zur_common::DebugWriter& w, const Precision& precision) { w.value(precision.value); }

void hash_append(Hasher& h, const Precision& precision) {
  // The index tells F16 from F32, which carry no data of their own.
  h.word(precision.value.index());
  if (const auto* f8 = std::get_if<Precision::F8F143>(&precision.value)) {
    // The cast keeps a negative exponent within one byte: -2 is hashed as 254.
    h.word(static_cast<std::uint8_t>(f8->scale_exponent));
  }
}

}  // namespace zur_codegen::mid::layout

std::size_t std::hash<zur_codegen::mid::layout::Precision>::operator()(
    const zur_codegen::mid::layout::Precision& precision) const noexcept {
  return zur_codegen::mid::layout::hash_of(precision);
}
