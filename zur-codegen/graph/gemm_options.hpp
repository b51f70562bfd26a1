// Options of a GEMM: without transposition it multiplies [..., M, K] by
// [..., K, N]; `transpose_left` stores the left operand as [..., K, M],
// `transpose_right` the right one as [..., N, K].
#pragma once

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::graph {

struct GemmOptions {
  bool transpose_left = false;
  bool transpose_right = false;

  friend bool operator==(const GemmOptions&, const GemmOptions&) = default;
};

void write_debug(zur_common::DebugWriter& w, const GemmOptions& options);

}  // namespace zur_codegen::graph
