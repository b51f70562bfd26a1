// How a planned operator is spread over the tiles and which kernel runs: a
// layer norm in parts, one pointwise kernel, a blocked GEMM with its
// distribution, an attention scheme, or a pure view of the single input.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/operator/reduction_staging.hpp"
#include "zur-codegen/mid/operator/tile_kernel_spec.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::op {

// `Normal`: input 0 is the AMP operand and input 1 the block-major weight;
// `Swapped`: input 0 is the transposed weight and input 1 the AMP operand,
// computing the transposed product.
enum class GemmOrientation : std::uint8_t { Normal, Swapped };

struct GemmDistribution {
  // Every result block is computed on the tile that owns it.
  struct OutputStationary {
    friend bool operator==(const OutputStationary&, const OutputStationary&) = default;
  };
  // The inner dimension is split into `inner_partitions` parts whose partial
  // products over a row_partitions × column_partitions grid are summed, each
  // block's sum split again into result_row × result_column pieces.
  struct ParallelReduction {
    std::uint16_t row_partitions = 1;
    std::uint16_t column_partitions = 1;
    std::uint16_t inner_partitions = 1;
    std::uint16_t result_row_partitions = 1;
    std::uint16_t result_column_partitions = 1;
    ReductionStaging reduction_staging;
    friend bool operator==(const ParallelReduction&, const ParallelReduction&) = default;
  };

  std::variant<OutputStationary, ParallelReduction> value;

  friend bool operator==(const GemmDistribution&, const GemmDistribution&) = default;
};

// The tile grid of one attention matrix product.
struct ProductGrid {
  std::uint16_t rows = 1;
  std::uint16_t columns = 1;
  std::uint16_t inner = 1;
  friend bool operator==(const ProductGrid&, const ProductGrid&) = default;
};

struct OperatorDispatch {
  struct LayerNorm {
    std::uint16_t parts;
    friend bool operator==(const LayerNorm&, const LayerNorm&) = default;
  };
  struct Pointwise {
    TileKernelSpec kernel;
    friend bool operator==(const Pointwise&, const Pointwise&) = default;
  };
  struct BlockedGemm {
    std::uint32_t inner_block = 0;
    std::uint32_t output_column_block = 0;
    GemmOrientation orientation = GemmOrientation::Normal;
    GemmDistribution distribution;
    friend bool operator==(const BlockedGemm&, const BlockedGemm&) = default;
  };
  // `materialized` false is the flash scheme; true forms the score matrix by a
  // query-key product and multiplies it by the values on explicit grids.
  // `fp8_scales` holds the F8F143 operand scale of the query-key and of the
  // probability-value product; an absent one keeps that product off FP8.
  struct Attention {
    std::array<std::optional<std::int8_t>, 2> fp8_scales{};
    std::optional<ProductGrid> query_key;
    std::optional<ProductGrid> probability_value;
    bool materialized = false;
    std::uint32_t key_block_rows = 0;
    std::uint32_t padded_query_dimension = 0;
    std::uint32_t padded_value_dimension = 0;
    friend bool operator==(const Attention&, const Attention&) = default;
  };
  // The result re-indexes the single input.
  struct View {
    friend bool operator==(const View&, const View&) = default;
  };

  std::variant<LayerNorm, Pointwise, BlockedGemm, Attention, View> value;

  // The type of the partial sums of a parallel-reduction blocked GEMM with
  // result `output`; a copy of `output` for every other dispatch.
  layout::TensorType gemm_partial_tensor(const layout::TensorType& output) const;

  friend bool operator==(const OperatorDispatch&, const OperatorDispatch&) = default;
};

// `Normal`; `OutputStationary`, `ParallelReduction { row_partitions: 2, .. }`;
// `ProductGrid { rows: 1, columns: 2, inner: 4 }`; `Pointwise { kernel: Gelu }`.
void write_debug(zur_common::DebugWriter& w, GemmOrientation orientation);
void write_debug(zur_common::DebugWriter& w, const GemmDistribution& distribution);
void write_debug(zur_common::DebugWriter& w, const ProductGrid& grid);
void write_debug(zur_common::DebugWriter& w, const OperatorDispatch& dispatch);
void hash_append(layout::Hasher& h, const GemmDistribution& distribution);
void hash_append(layout::Hasher& h, const ProductGrid& grid);
void hash_append(layout::Hasher& h, const OperatorDispatch& dispatch);

}  // namespace zur_codegen::mid::op
