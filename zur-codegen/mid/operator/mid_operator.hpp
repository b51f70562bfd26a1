// What a planned graph operation computes, with the precisions the plan fixes
// for it (a GEMM's multiply and accumulate precisions, an attention's accumulator).
#pragma once

#include <functional>
#include <variant>

#include "zur-codegen/graph/attention_options.hpp"
#include "zur-codegen/graph/axis_slice.hpp"
#include "zur-codegen/graph/gemm_options.hpp"
#include "zur-codegen/graph/view/axis_factor_view.hpp"
#include "zur-codegen/mid/layout/precision.hpp"
#include "zur-codegen/mid/operator/accumulation_precision.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::op {

struct MidOperator {
  struct Gemm {
    graph::GemmOptions options;
    // The element precision of the two product operands.
    layout::Precision multiply;
    AccumulationPrecision accumulate;
    friend bool operator==(const Gemm&, const Gemm&) = default;
  };
  struct Gelu {
    friend bool operator==(const Gelu&, const Gelu&) = default;
  };
  struct LayerNorm {
    friend bool operator==(const LayerNorm&, const LayerNorm&) = default;
  };
  struct Add {
    friend bool operator==(const Add&, const Add&) = default;
  };
  struct View {
    graph::view::AxisFactorView view;
    friend bool operator==(const View&, const View&) = default;
  };
  struct Slice {
    graph::AxisSlice slice;
    friend bool operator==(const Slice&, const Slice&) = default;
  };
  struct FlashAttention {
    graph::AttentionOptions options;
    AccumulationPrecision accumulate = AccumulationPrecision::F32;
    friend bool operator==(const FlashAttention&, const FlashAttention&) = default;
  };

  std::variant<Gemm, Gelu, LayerNorm, Add, View, Slice, FlashAttention> value;

  friend bool operator==(const MidOperator&, const MidOperator&) = default;
};

// `Gemm { options: .., multiply: F16, accumulate: F32 }`, `Gelu`, `View(AxisFactorView { .. })`.
void write_debug(zur_common::DebugWriter& w, const MidOperator& op);
void hash_append(layout::Hasher& h, const MidOperator& op);

}  // namespace zur_codegen::mid::op
