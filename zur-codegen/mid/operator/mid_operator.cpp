/*
 * Prints and hashes a planned operator by visiting the alternative it holds and passing it to a
 * per-type overload. Printing uses the record form for operators with several fields, the tuple
 * form for those wrapping one value and a bare name for those with none.
 */
#include "zur-codegen/mid/operator/mid_operator.hpp"

#include "zur-codegen/mid/layout/hasher.hpp"
#include "zur-codegen/mid/operator/graph_hashing.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::mid::op {
namespace {

using M = MidOperator;

void write_operator(zur_common::DebugWriter& w, const M::Gemm& g) {
  w.record("Gemm").field("options", g.options).field("multiply", g.multiply).field("accumulate", g.accumulate).finish();
}
void write_operator(zur_common::DebugWriter& w, const M::Gelu&) { w.unit("Gelu"); }
void write_operator(zur_common::DebugWriter& w, const M::LayerNorm&) { w.unit("LayerNorm"); }
void write_operator(zur_common::DebugWriter& w, const M::Add&) { w.unit("Add"); }
void write_operator(zur_common::DebugWriter& w, const M::View& v) { w.tuple("View").item(v.view).finish(); }
void write_operator(zur_common::DebugWriter& w, const M::Slice& s) { w.tuple("Slice").item(s.slice).finish(); }
void write_operator(zur_common::DebugWriter& w, const M::FlashAttention& a) {
  w.record("FlashAttention").field("options", a.options).field("accumulate", a.accumulate).finish();
}

void hash_operator(layout::Hasher& h, const M::Gemm& g) {
  hash_append(h, g.options);
  hash_append(h, g.multiply);
  hash_append(h, g.accumulate);
}
void hash_operator(layout::Hasher& h, const M::View& v) { hash_append(h, v.view); }
void hash_operator(layout::Hasher& h, const M::Slice& s) { hash_append(h, s.slice); }
void hash_operator(layout::Hasher& h, const M::FlashAttention& a) {
  hash_append(h, a.options);
  hash_append(h, a.accumulate);
}
// Catches the operators without data, Gelu, LayerNorm and Add; the exact non-template overloads
// win for the rest. It would also accept a new alternative that has data and leave its members
// out, so such a type needs an overload of its own.
template <class T>
void hash_operator(layout::Hasher&, const T&) {}

}  // namespace

void write_debug(zur_common::DebugWriter& w, const MidOperator& op) {
  std::visit([&](const auto& o) { write_operator(w, o); }, op.value);
}

void hash_append(layout::Hasher& h, const MidOperator& op) {
  // Gelu, LayerNorm and Add feed nothing more than this index, 1, 2 or 3, so without it they would
  // hash alike.
  h.word(op.value.index());
  std::visit([&](const auto& o) { hash_operator(h, o); }, op.value);
}

}  // namespace zur_codegen::mid::op
