/*
 * Prints the per-tile bindings of a repeat as named debug records, one printer for the binding and
 * one for each kind of entry in its lists. Fields are written in declaration order.
 */
#include "zur-codegen/low/graph/block_repeat_binding.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::low::graph {

void write_debug(zur_common::DebugWriter& w, const RepeatCarried& carried) {
  w.record("RepeatCarried")
      .field("initial", carried.initial)
      .field("argument", carried.argument)
      .field("yield", carried.yield)
      .field("result", carried.result)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const RepeatInvariant& invariant) {
  w.record("RepeatInvariant").field("input", invariant.input).field("argument", invariant.argument).finish();
}

// The stride is printed beside the blocks because it ties an iteration to its address: with a
// stride of 64, iteration 3 reads 192 bytes past the first block.
void write_debug(zur_common::DebugWriter& w, const RepeatIterated& iterated) {
  w.record("RepeatIterated")
      .field("blocks", iterated.blocks)
      .field("argument", iterated.argument)
      .field("stride", iterated.stride)
      .field("alignment", iterated.alignment)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const BlockRepeatBinding& binding) {
  w.record("BlockRepeatBinding")
      .field("carried", binding.carried)
      .field("invariant", binding.invariant)
      .field("iterated", binding.iterated)
      .field("tile", binding.tile)
      .finish();
}

}  // namespace zur_codegen::low::graph
