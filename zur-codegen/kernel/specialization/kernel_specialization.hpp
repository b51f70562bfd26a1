// One parameter set of a kernel compiled per shape: a GEMM family with one
// row count and mode, a flash-attention shape, a softmax or merge block, or a
// conversion out of or into row-major order. Equal runs give equal values on
// every thread, so the inventory and the call builder agree; the total order
// (variant, then fields in declaration order) fixes the order of the
// kernel compilations.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <variant>

#include "zur-codegen/kernel/specialization/rearrange_target.hpp"
#include "zur-codegen/kernel/specialization/unpack_source.hpp"
#include "zur-codegen/low/call/attention_kernel_shape.hpp"
#include "zur-codegen/low/call/kernel_abi_error.hpp"
#include "zur-codegen/low/graph/kernel_run.hpp"
#include "zur-codegen/mid/layout/precision.hpp"
#include "zur-codegen/mid/operator/tile_kernel_spec.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::kernel::specialization {

struct KernelSpecialization {
  struct Gemm {
    // An FP8 multiply always has scale exponent 0: the scale is an argument word.
    mid::layout::Precision multiply;
    mid::op::GemmWeightLoad weights = mid::op::GemmWeightLoad::Standard;
    std::uint32_t inner_block = 0;
    std::uint32_t output_columns = 0;
    mid::op::GemmKernelMode mode = mid::op::GemmKernelMode::Initialize;
    std::uint32_t rows = 0;
    // The output's packing group; 0 for an unpacked output.
    std::uint32_t output_group = 0;
    friend bool operator==(const Gemm&, const Gemm&) = default;
    friend auto operator<=>(const Gemm&, const Gemm&) = default;
  };
  struct FlashAttention {
    low::call::AttentionKernelShape shape;
    friend bool operator==(const FlashAttention&, const FlashAttention&) = default;
    friend auto operator<=>(const FlashAttention&, const FlashAttention&) = default;
  };
  struct AttentionSoftmax {
    std::uint32_t head_dimension = 0;
    std::uint32_t key_columns = 0;
    std::uint32_t padded_key_columns = 0;
    friend bool operator==(const AttentionSoftmax&, const AttentionSoftmax&) = default;
    friend auto operator<=>(const AttentionSoftmax&, const AttentionSoftmax&) = default;
  };
  struct AttentionMerge {
    std::uint32_t value_dimension = 0;
    std::uint32_t padded_value_dimension = 0;
    std::uint32_t key_block_columns = 0;
    // The precision of the merged output, scale included.
    mid::layout::Precision output;
    friend bool operator==(const AttentionMerge&, const AttentionMerge&) = default;
    friend auto operator<=>(const AttentionMerge&, const AttentionMerge&) = default;
  };
  // The four extents are those of the row-major side: the row axis (second to
  // last) and the column axis (last).
  struct Rearrange {
    RearrangeTarget target;
    std::uint32_t logical_rows = 0;
    std::uint32_t physical_rows = 0;
    std::uint32_t logical_columns = 0;
    std::uint32_t physical_columns = 0;
    friend bool operator==(const Rearrange&, const Rearrange&) = default;
    friend auto operator<=>(const Rearrange&, const Rearrange&) = default;
  };
  struct Unpack {
    UnpackSource source;
    std::uint32_t logical_rows = 0;
    std::uint32_t physical_rows = 0;
    std::uint32_t logical_columns = 0;
    std::uint32_t physical_columns = 0;
    friend bool operator==(const Unpack&, const Unpack&) = default;
    friend auto operator<=>(const Unpack&, const Unpack&) = default;
  };

  std::variant<Gemm, FlashAttention, AttentionSoftmax, AttentionMerge, Rearrange, Unpack> value;

  // The parameter set `run` needs. RequirementMismatch for the kernels with a
  // fixed entry symbol and for conversions no specialised kernel performs;
  // the errors of the GEMM row count and the attention shape unchanged.
  static std::expected<KernelSpecialization, low::call::KernelAbiError> from_run(const low::graph::KernelRun& run);

  friend bool operator==(const KernelSpecialization&, const KernelSpecialization&) = default;
  friend auto operator<=>(const KernelSpecialization&, const KernelSpecialization&) = default;
};

// `Gemm { multiply: F16, weights: Standard, .., rows: 16, output_group: 0 }`,
// `Rearrange { target: AmpLeft, logical_rows: 10, .. }`.
void write_debug(zur_common::DebugWriter& w, const KernelSpecialization::Gemm& gemm);
void write_debug(zur_common::DebugWriter& w, const KernelSpecialization::FlashAttention& attention);
void write_debug(zur_common::DebugWriter& w, const KernelSpecialization::AttentionSoftmax& softmax);
void write_debug(zur_common::DebugWriter& w, const KernelSpecialization::AttentionMerge& merge);
void write_debug(zur_common::DebugWriter& w, const KernelSpecialization::Rearrange& rearrange);
void write_debug(zur_common::DebugWriter& w, const KernelSpecialization::Unpack& unpack);
void write_debug(zur_common::DebugWriter& w, const KernelSpecialization& specialization);

}  // namespace zur_codegen::kernel::specialization
