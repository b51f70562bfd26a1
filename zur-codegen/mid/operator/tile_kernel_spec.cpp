/*
 * Turns a kernel spec into debug text and into hash input. Both public functions visit the variant
 * and let overload resolution pick a helper for the kernel held. The debug side has a helper for
 * each alternative, while the hash side falls back to an empty template for kernels without
 * fields. The std::hash specialisation goes through the same hash input, so specs can serve as
 * keys of unordered containers.
 */
#include "zur-codegen/mid/operator/tile_kernel_spec.hpp"

#include "zur-codegen/mid/layout/hasher.hpp"
#include "zur-codegen/mid/operator/graph_hashing.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::mid::op {
namespace {

using K = TileKernelSpec;

// These helpers have no generic fallback, so a new alternative in the variant does not compile
// until it has an overload here.
void write_kernel(zur_common::DebugWriter& w, const K::FillZero& k) {
  w.record("FillZero").field("offset", k.offset).field("bytes", k.bytes).field("padding_only", k.padding_only).finish();
}
void write_kernel(zur_common::DebugWriter& w, const K::Gemm& k) {
  w.record("Gemm")
      .field("multiply", k.multiply)
      .field("accumulate", k.accumulate)
      .field("mode", k.mode)
      .field("weights", k.weights)
      .field("inner_block", k.inner_block)
      .field("output_columns", k.output_columns)
      .finish();
}
// Kernels without fields print as a bare name instead of a record with empty braces.
void write_kernel(zur_common::DebugWriter& w, const K::Gelu&) { w.unit("Gelu"); }
void write_kernel(zur_common::DebugWriter& w, const K::BiasGelu&) { w.unit("BiasGelu"); }
void write_kernel(zur_common::DebugWriter& w, const K::AddLayerNorm&) { w.unit("AddLayerNorm"); }
void write_kernel(zur_common::DebugWriter& w, const K::LayerNorm&) { w.unit("LayerNorm"); }
void write_kernel(zur_common::DebugWriter& w, const K::LayerNormMoments&) { w.unit("LayerNormMoments"); }
void write_kernel(zur_common::DebugWriter& w, const K::AddLayerNormMoments&) { w.unit("AddLayerNormMoments"); }
void write_kernel(zur_common::DebugWriter& w, const K::LayerNormApply& k) {
  w.record("LayerNormApply").field("parts", k.parts).finish();
}
void write_kernel(zur_common::DebugWriter& w, const K::ReductionSum& k) {
  w.record("ReductionSum").field("partials", k.partials).finish();
}
void write_kernel(zur_common::DebugWriter& w, const K::Add&) { w.unit("Add"); }
void write_kernel(zur_common::DebugWriter& w, const K::FlashAttention& k) {
  w.record("FlashAttention").field("options", k.options).field("accumulate", k.accumulate).finish();
}
void write_kernel(zur_common::DebugWriter& w, const K::AttentionSoftmax& k) {
  w.record("AttentionSoftmax")
      .field("head_dimension", k.head_dimension)
      .field("key_columns", k.key_columns)
      .field("padded_key_columns", k.padded_key_columns)
      .finish();
}
void write_kernel(zur_common::DebugWriter& w, const K::AttentionMerge& k) {
  w.record("AttentionMerge")
      .field("value_dimension", k.value_dimension)
      .field("padded_value_dimension", k.padded_value_dimension)
      .field("key_block_columns", k.key_block_columns)
      .field("initial", k.initial)
      .field("final_block", k.final_block)
      .finish();
}
void write_kernel(zur_common::DebugWriter& w, const K::Cast& k) {
  w.record("Cast").field("from", k.from).field("to", k.to).finish();
}
void write_kernel(zur_common::DebugWriter& w, const K::Rearrange& k) {
  w.record("Rearrange").field("from", k.from).field("to", k.to).finish();
}

// A kernel with fields needs its own overload in this group. Without one it would bind to the
// empty template at the end and still compile, and specs differing only in those fields would then
// hash alike.
void hash_kernel(layout::Hasher& h, const K::FillZero& k) {
  h.word(k.offset);
  h.word(k.bytes);
  h.word(k.padding_only);
}
void hash_kernel(layout::Hasher& h, const K::Gemm& k) {
  hash_append(h, k.multiply);
  hash_append(h, k.accumulate);
  // The two enums enter as their underlying values, so reordering their enumerators changes the
  // hash.
  h.word(static_cast<std::uint8_t>(k.mode));
  h.word(static_cast<std::uint8_t>(k.weights));
  h.word(k.inner_block);
  h.word(k.output_columns);
}
void hash_kernel(layout::Hasher& h, const K::LayerNormApply& k) { h.word(k.parts); }
void hash_kernel(layout::Hasher& h, const K::ReductionSum& k) { h.word(k.partials); }
void hash_kernel(layout::Hasher& h, const K::FlashAttention& k) {
  hash_append(h, k.options);
  hash_append(h, k.accumulate);
}
void hash_kernel(layout::Hasher& h, const K::AttentionSoftmax& k) {
  h.word(k.head_dimension);
  h.word(k.key_columns);
  h.word(k.padded_key_columns);
}
void hash_kernel(layout::Hasher& h, const K::AttentionMerge& k) {
  h.word(k.value_dimension);
  h.word(k.padded_value_dimension);
  h.word(k.key_block_columns);
  // Each flag takes a word of its own, 0 or 1, so the four combinations of initial and final_block
  // stay distinct.
  h.word(k.initial);
  h.word(k.final_block);
}
void hash_kernel(layout::Hasher& h, const K::Cast& k) {
  hash_append(h, k.from);
  hash_append(h, k.to);
}
void hash_kernel(layout::Hasher& h, const K::Rearrange& k) {
  hash_append(h, k.from);
  hash_append(h, k.to);
}
// Kernels without fields contribute only their tag.
template <class T>
void hash_kernel(layout::Hasher&, const T&) {}

}  // namespace

void write_debug(zur_common::DebugWriter& w, GemmKernelMode mode) {
  // Two-way test: a further mode would print as Accumulate until it is handled here.
  w.unit(mode == GemmKernelMode::Initialize ? "Initialize" : "Accumulate");
}

void write_debug(zur_common::DebugWriter& w, GemmWeightLoad weights) {
  w.unit(weights == GemmWeightLoad::Standard ? "Standard" : "Interleaved");
}

void write_debug(zur_common::DebugWriter& w, const TileKernelSpec& kernel) {
  std::visit([&](const auto& k) { write_kernel(w, k); }, kernel.value);
}

void hash_append(layout::Hasher& h, const TileKernelSpec& kernel) {
  // The index keeps kernels with the same field values apart. LayerNormApply with 2 parts appends
  // 8, 2 and ReductionSum with 2 partials appends 9, 2; without the index both would append just
  // 2. Inserting an alternative in the middle of the variant shifts the later indices and so their
  // hashes.
  h.word(kernel.value.index());
  std::visit([&](const auto& k) { hash_kernel(h, k); }, kernel.value);
}

}  // namespace zur_codegen::mid::op

std::size_t std::hash<zur_codegen::mid::op::TileKernelSpec>::operator()(
    const zur_codegen::mid::op::TileKernelSpec& kernel) const noexcept {
  // Unordered containers need equal specs to hash equally, so a field left out of equality must
  // also be left out of the hash. As the operator is noexcept, an exception thrown while hashing
  // ends the program.
  return zur_codegen::mid::layout::hash_of(kernel);
}
