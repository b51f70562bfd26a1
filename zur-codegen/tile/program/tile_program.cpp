/*
 * Prints a tile program as nested debug records, from the program through its steps to each step's
 * contents. A repeat's body is again a list of steps, so the printing recurses as deep as the
 * repeats nest.
 */
#include "zur-codegen/tile/program/tile_program.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::tile::inline program {
void write_debug(zur_common::DebugWriter& w, const ComputeStep& step) {
  // The record is named after the kind of step, without the `Step` of the type name; repeats and
  // checkpoints do the same.
  w.record("Compute")
      .field("symbol", step.symbol)
      .field("operands", step.operands)
      .field("arguments", step.arguments)
      .field("output", step.output)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const RepeatStep& step) {
  w.record("Repeat").field("pointers", step.pointers).field("body", step.body).field("count", step.count).finish();
}

void write_debug(zur_common::DebugWriter& w, const CheckpointStep& step) {
  w.record("Checkpoint").field("index", step.index).field("breakpoint", step.breakpoint).finish();
}

void write_debug(zur_common::DebugWriter& w, const TileStep& step) {
  // The variant is printed under the name `step`, not its member name `value`.
  w.record("TileStep")
      .field("step", step.value)
      .field("start_sample", step.start_sample)
      .field("end_sample", step.end_sample)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const TileProgram& program) {
  w.record("TileProgram").field("steps", program.steps).field("tile", program.tile).finish();
}

}  // namespace zur_codegen::tile::program
