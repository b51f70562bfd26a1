/*
 * Writes operations and everything nested in them as debug text. The functions call each other in
 * a cycle: an operation writes its kind, a repeat kind writes its body region, and the region
 * writes its own operations. A repeat within a repeat is therefore printed in full, and the
 * recursion goes as deep as the repeats are nested.
 */
#include "zur-codegen/graph/operation.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::graph {
namespace {

// The labels name the operation, not the payload type: AttentionOptions prints under
// FlashAttention and AxisFactorView under View. std::visit needs an overload here for each kind in
// the variant.
struct KindPrinter {
  zur_common::DebugWriter& w;
  void operator()(const GemmOptions& options) const { w.tuple("Gemm").item(options).finish(); }
  void operator()(const Gelu&) const { w.unit("Gelu"); }
  void operator()(const LayerNorm&) const { w.unit("LayerNorm"); }
  void operator()(const Add&) const { w.unit("Add"); }
  void operator()(const view::AxisFactorView& view) const { w.tuple("View").item(view).finish(); }
  void operator()(const AxisSlice& slice) const { w.tuple("Slice").item(slice).finish(); }
  void operator()(const AttentionOptions& options) const { w.tuple("FlashAttention").item(options).finish(); }
  void operator()(const Repeat& repeat) const { w.tuple("Repeat").item(repeat).finish(); }
};

}  // namespace

void write_debug(zur_common::DebugWriter& w, const OperationKind& kind) { std::visit(KindPrinter{w}, kind.value); }

void write_debug(zur_common::DebugWriter& w, const Operation& operation) {
  w.record("Operation")
      .field("id", operation.id)
      .field("inputs", operation.inputs)
      .field("results", operation.results)
      .field("kind", operation.kind)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const Region& region) {
  w.record("Region")
      .field("arguments", region.arguments)
      .field("operations", region.operations)
      .field("yields", region.yields)
      .field("value_shapes", region.value_shapes)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const Repeat& repeat) {
  w.record("Repeat")
      .field("count", repeat.count)
      .field("carried_inputs", repeat.carried_inputs)
      .field("invariant_inputs", repeat.invariant_inputs)
      .field("iterated_inputs", repeat.iterated_inputs)
      .field("body", repeat.body)
      .finish();
}

}  // namespace zur_codegen::graph
