/*
 * Prints a whole program as one record with its values and operations nested inside. Operator
 * implementations are programs too, so printing an operation can enter this writer again.
 */
#include "zur-codegen/mid/mid_program.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::mid {

void write_debug(zur_common::DebugWriter& w, const MidProgram& program) {
  w.record("MidProgram")
      .field("tile_count", program.tile_count)
      .field("inputs", program.inputs)
      .field("values", program.values)
      .field("operations", program.operations)
      .field("outputs", program.outputs)
      .field("estimated_cycles", program.estimated_cycles)
      .field("estimated_exchange_cycles", program.estimated_exchange_cycles)
      .field("peak_memory", program.peak_memory)
      .finish();
}

}  // namespace zur_codegen::mid
