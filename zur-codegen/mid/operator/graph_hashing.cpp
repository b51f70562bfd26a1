/*
 * Feeds the members of each payload to the hasher one word at a time, flags included, so payloads
 * that differ in one of the fed members feed different words.
 */
#include "zur-codegen/mid/operator/graph_hashing.hpp"

namespace zur_codegen::mid::op {

void hash_append(layout::Hasher& h, const graph::GemmOptions& options) {
  h.word(options.transpose_left);
  h.word(options.transpose_right);
}

void hash_append(layout::Hasher& h, const graph::AttentionOptions& options) {
  h.word(options.causal);
  // The index keeps a scale without bits apart from one with them; the bits follow only in the
  // second case.
  h.word(options.scale.value.index());
  if (const auto* bits = std::get_if<graph::AttentionScale::ValueBits>(&options.scale.value)) h.word(bits->bits);
}

void hash_append(layout::Hasher& h, const graph::view::AxisFactorView& view) {
  h.word(view.split_axis);
  h.word(view.merge_axis);
  h.word(view.factor);
  h.word(view.reversed);
}

void hash_append(layout::Hasher& h, const graph::AxisSlice& slice) {
  h.word(slice.axis);
  h.word(slice.start);
  h.word(slice.length);
}

}  // namespace zur_codegen::mid::op
