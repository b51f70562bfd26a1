// The shape-independent menu of ways to run a graph's operators on a group of
// tiles: ready-made plans (with the policy for adapting their formats to an
// operation) and one placeholder per tile count from which the
// parallel-reduction GEMM grids are generated per operation. Its order is
// significant: among equal plans the first one listed wins.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "zur-codegen/graph/gemm_options.hpp"
#include "zur-codegen/graph/operation.hpp"
#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/layout/layout.hpp"
#include "zur-codegen/mid/layout/precision.hpp"
#include "zur-codegen/mid/layout/tensor_format.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::catalogue {

// How plan expansion adapts a catalogue plan's formats to an operation.
struct OperatorFormatPolicy {
  struct Concrete {
    friend bool operator==(const Concrete&, const Concrete&) = default;
  };
  struct RowMajorGrid {
    friend bool operator==(const RowMajorGrid&, const RowMajorGrid&) = default;
  };
  struct RowMajorRows {
    friend bool operator==(const RowMajorRows&, const RowMajorRows&) = default;
  };
  struct PreserveInputLayout {
    std::uint16_t input;
    friend bool operator==(const PreserveInputLayout&, const PreserveInputLayout&) = default;
  };

  std::variant<Concrete, RowMajorGrid, RowMajorRows, PreserveInputLayout> value;

  friend bool operator==(const OperatorFormatPolicy&, const OperatorFormatPolicy&) = default;
};

struct ConcreteOperatorCandidate {
  op::OperatorPlan plan;
  OperatorFormatPolicy format_policy;

  friend bool operator==(const ConcreteOperatorCandidate&, const ConcreteOperatorCandidate&) = default;
};

struct OperatorCandidate {
  // Stands for every parallel-reduction GEMM grid over `tile_count` tiles with
  // these precisions and options.
  struct ParallelGemm {
    std::uint16_t tile_count = 0;
    layout::Precision multiply;
    graph::GemmOptions options;
    op::AccumulationPrecision accumulate = op::AccumulationPrecision::F16;
    friend bool operator==(const ParallelGemm&, const ParallelGemm&) = default;
  };

  std::variant<ConcreteOperatorCandidate, ParallelGemm> value;

  friend bool operator==(const OperatorCandidate&, const OperatorCandidate&) = default;
};

// The catalogue of `tile_count` and of every smaller power of two, in
// descending order, without repeated entries.
std::vector<OperatorCandidate> default_operator_candidates(std::uint16_t tile_count);

// The candidates of one tile count, ending with its parallel-GEMM placeholder.
std::vector<OperatorCandidate> operator_candidates_for_tile_count(std::uint16_t tile_count);

// Extra tile counts worth offering for a graph with these value shapes: for
// each dimension d in [2, tile_count], the largest multiple of d up to the
// tile count when it lies in [ceil(tile_count / 2), tile_count); descending,
// without repeats.
std::vector<std::uint16_t> shape_aware_active_tile_counts(std::uint16_t tile_count,
                                                          std::span<const graph::TensorShape> shapes);

// The plan of a blocked GEMM over the given left, right and output layouts:
// the dispatched operand (by orientation) gets `tail_bytes` and is
// materialised in dispatch slices, and must not share storage with the output.
// Requires a GEMM operator and a blocked-GEMM dispatch.
op::OperatorPlan gemm_plan(const op::MidOperator& gemm, const layout::Layout& left, const layout::Layout& right,
                           const layout::Layout& output, std::uint32_t tail_bytes, const op::OperatorDispatch& dispatch);

// One output-stationary GEMM on a grid of `grid_rows` × `grid_columns` tiles.
ConcreteOperatorCandidate amp_grid_gemm_operator_candidate(const layout::Precision& multiply, std::uint32_t k_block,
                                                           std::uint32_t tail_bytes, std::uint32_t output_column_block,
                                                           std::uint16_t tile_count, std::uint16_t grid_rows,
                                                           std::uint16_t grid_columns, bool column_major,
                                                           std::uint16_t weight_inner_partitions,
                                                           bool interleaved_weights);

// A plan over inputs and output of the given formats, with the dispatch the
// operator implies.
ConcreteOperatorCandidate pointwise_operator_candidate(const op::MidOperator& op,
                                                       std::span<const layout::TensorFormat> inputs,
                                                       const layout::TensorFormat& output);

// A one-input plan whose result keeps the input's format and may overwrite it.
ConcreteOperatorCandidate format_preserving_unary_candidate(const op::MidOperator& op,
                                                            const layout::TensorFormat& format);

// Whether a catalogue plan's operator implements the graph operation.
bool operator_matches(const graph::OperationKind& kind, const op::MidOperator& op);

// `Concrete`, `PreserveInputLayout(0)`;
// `Concrete(ConcreteOperatorCandidate { plan: .., format_policy: .. })`,
// `ParallelGemm { tile_count: 64, multiply: F16, options: .., accumulate: F16 }`.
void write_debug(zur_common::DebugWriter& w, const OperatorFormatPolicy& policy);
void write_debug(zur_common::DebugWriter& w, const ConcreteOperatorCandidate& candidate);
void write_debug(zur_common::DebugWriter& w, const OperatorCandidate& candidate);

}  // namespace zur_codegen::mid::catalogue
