/*
 * Debug output for the attention options, in which the options record passes its scale on to the
 * form that is set.
 */
#include "zur-codegen/graph/attention_options.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::graph {

void write_debug(zur_common::DebugWriter& w, const AttentionScale::InverseSqrtQueryWidth&) {
  w.unit("InverseSqrtQueryWidth");
}

void write_debug(zur_common::DebugWriter& w, const AttentionScale::ValueBits& scale) {
  w.tuple("ValueBits").item(scale.bits).finish();
}

// The wrapper adds no name of its own and passes the variant straight on.
void write_debug(zur_common::DebugWriter& w, const AttentionScale& scale) { w.value(scale.value); }

void write_debug(zur_common::DebugWriter& w, const AttentionOptions& options) {
  w.record("AttentionOptions").field("causal", options.causal).field("scale", options.scale).finish();
}

}  // namespace zur_codegen::graph
