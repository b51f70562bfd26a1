// Names one tile kernel with the parameters that select its variant: the
// kernel of a pointwise dispatch and of every primitive compute step. The
// variant order is fixed: it numbers the tags that hashing and the saved
// forms use.
#pragma once

#include <cstdint>
#include <functional>
#include <variant>

#include "zur-codegen/graph/attention_options.hpp"
#include "zur-codegen/mid/layout/layout.hpp"
#include "zur-codegen/mid/layout/precision.hpp"
#include "zur-codegen/mid/operator/accumulation_precision.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::op {

// Whether the GEMM kernel writes its result or adds it to the result present.
enum class GemmKernelMode : std::uint8_t { Initialize, Accumulate };
// Whether the weight operand is read from standard or from interleaved memory.
enum class GemmWeightLoad : std::uint8_t { Standard, Interleaved };

struct TileKernelSpec {
  // Zeroes `bytes` bytes from byte `offset` of the operand.
  struct FillZero {
    std::uint32_t offset;
    std::uint32_t bytes;
    bool padding_only;
    friend bool operator==(const FillZero&, const FillZero&) = default;
  };
  struct Gemm {
    layout::Precision multiply;
    AccumulationPrecision accumulate = AccumulationPrecision::F16;
    GemmKernelMode mode = GemmKernelMode::Initialize;
    GemmWeightLoad weights = GemmWeightLoad::Standard;
    std::uint32_t inner_block = 0;
    std::uint32_t output_columns = 0;
    friend bool operator==(const Gemm&, const Gemm&) = default;
  };
  struct Gelu {
    friend bool operator==(const Gelu&, const Gelu&) = default;
  };
  struct BiasGelu {
    friend bool operator==(const BiasGelu&, const BiasGelu&) = default;
  };
  struct AddLayerNorm {
    friend bool operator==(const AddLayerNorm&, const AddLayerNorm&) = default;
  };
  struct LayerNorm {
    friend bool operator==(const LayerNorm&, const LayerNorm&) = default;
  };
  struct LayerNormMoments {
    friend bool operator==(const LayerNormMoments&, const LayerNormMoments&) = default;
  };
  struct AddLayerNormMoments {
    friend bool operator==(const AddLayerNormMoments&, const AddLayerNormMoments&) = default;
  };
  struct LayerNormApply {
    std::uint16_t parts = 0;
    friend bool operator==(const LayerNormApply&, const LayerNormApply&) = default;
  };
  // Adds `partials` partial sums.
  struct ReductionSum {
    std::uint16_t partials = 0;
    friend bool operator==(const ReductionSum&, const ReductionSum&) = default;
  };
  struct Add {
    friend bool operator==(const Add&, const Add&) = default;
  };
  struct FlashAttention {
    graph::AttentionOptions options;
    AccumulationPrecision accumulate = AccumulationPrecision::F32;
    friend bool operator==(const FlashAttention&, const FlashAttention&) = default;
  };
  struct AttentionSoftmax {
    std::uint32_t head_dimension = 0;
    std::uint32_t key_columns = 0;
    std::uint32_t padded_key_columns = 0;
    friend bool operator==(const AttentionSoftmax&, const AttentionSoftmax&) = default;
  };
  struct AttentionMerge {
    std::uint32_t value_dimension = 0;
    std::uint32_t padded_value_dimension = 0;
    std::uint32_t key_block_columns = 0;
    bool initial = false;
    bool final_block = false;
    friend bool operator==(const AttentionMerge&, const AttentionMerge&) = default;
  };
  struct Cast {
    layout::Precision from;
    layout::Precision to;
    friend bool operator==(const Cast&, const Cast&) = default;
  };
  // Rewrites a shard from one layout's element order into another's.
  struct Rearrange {
    layout::Layout from;
    layout::Layout to;
    friend bool operator==(const Rearrange&, const Rearrange&) = default;
  };

  std::variant<FillZero, Gemm, Gelu, BiasGelu, AddLayerNorm, LayerNorm, LayerNormMoments, AddLayerNormMoments,
               LayerNormApply, ReductionSum, Add, FlashAttention, AttentionSoftmax, AttentionMerge, Cast, Rearrange>
      value;

  friend bool operator==(const TileKernelSpec&, const TileKernelSpec&) = default;
};

// `Initialize`, `Accumulate`; `Standard`, `Interleaved`.
void write_debug(zur_common::DebugWriter& w, GemmKernelMode mode);
void write_debug(zur_common::DebugWriter& w, GemmWeightLoad weights);
// `Gelu`, `LayerNormApply { parts: 2 }`, `Cast { from: F32, to: F16 }`.
void write_debug(zur_common::DebugWriter& w, const TileKernelSpec& kernel);
void hash_append(layout::Hasher& h, const TileKernelSpec& kernel);

}  // namespace zur_codegen::mid::op

template <>
struct std::hash<zur_codegen::mid::op::TileKernelSpec> {
  std::size_t operator()(const zur_codegen::mid::op::TileKernelSpec& kernel) const noexcept;
};
