/*
 * Writes the GEMM options in debug form as one record with both transposition flags, whichever
 * values they hold.
 */
#include "zur-codegen/graph/gemm_options.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::graph {

void write_debug(zur_common::DebugWriter& w, const GemmOptions& options) {
  w.record("GemmOptions")
      .field("transpose_left", options.transpose_left)
      .field("transpose_right", options.transpose_right)
      .finish();
}

}  // namespace zur_codegen::graph
