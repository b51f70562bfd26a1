// The compiler's configuration record: every choice about how a graph is
// compiled, from the tile count and input formats to memory budgets, plan
// constraints and the attention strategy. Made from a tile count with fixed
// defaults, adjusted by the builders or by setting fields, then only read.
// Its debug text renders every field exactly and is part of the identity of a
// plan search, so it must stay stable.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/mid/catalogue.hpp"
#include "zur-codegen/mid/gemm_plan_constraint.hpp"
#include "zur-codegen/mid/layout/precision.hpp"
#include "zur-codegen/mid/layout/tensor_format.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid {

// Whether GEMM results are packed.
enum class GemmOutputPacking : std::uint8_t { Automatic, Native, Packed };
enum class ConversionStreamingPolicy : std::uint8_t { Never, WhenRequired, Always };
// Which attention plans the candidate search keeps: both kinds, only flash,
// or only materialised ones.
enum class AttentionStrategy : std::uint8_t { Automatic, Flash, Materialized };
enum class AttentionProducts : std::uint8_t { Automatic, SharedRows, QkOnly, PvOnly, Independent };

struct PipelineConfig {
  std::uint16_t tile_count = 0;
  std::uint64_t optimization_steps = 8;
  std::optional<std::filesystem::path> load_search_state;
  std::optional<std::filesystem::path> save_search_state;
  bool capacity_baseline = false;
  // Nonzero when present.
  std::optional<std::uint32_t> exchange_stream_words;
  std::map<graph::ValueId, layout::TensorFormat> inputs;
  std::map<graph::ValueId, layout::Precision> automatic_inputs;
  std::vector<catalogue::OperatorCandidate> operator_candidates;
  std::map<graph::OperationId, layout::Precision> gemm_precisions;
  bool shape_aware_active_tile_counts = true;
  // Used as at least 1.
  std::uint64_t operator_candidate_limit = 64;
  std::uint64_t exchange_table_budget_bytes = 81920;
  std::uint64_t exchange_transfer_limit_per_tile = 16384;
  std::uint64_t exchange_table_cost_per_byte = 0;
  // At most one per GEMM operation.
  std::vector<GemmPlanConstraint> gemm_plan_constraints;
  GemmOutputPacking gemm_output_packing = GemmOutputPacking::Automatic;
  std::uint64_t max_parallel_reductions = 3;
  std::uint64_t standard_memory_reservation_bytes = 49152;
  std::optional<std::filesystem::path> memory_profile_directory;
  std::uint64_t tile_memory_budget_bytes = 586960;
  bool profiling = false;
  bool diagnostic_checkpoints = false;
  bool exchange_diagnostics = false;
  ConversionStreamingPolicy conversion_streaming = ConversionStreamingPolicy::WhenRequired;
  AttentionStrategy attention_strategy = AttentionStrategy::Automatic;
  AttentionProducts attention_products = AttentionProducts::Automatic;
  // Scale exponents of the query-key and of the probability-value product.
  std::array<std::optional<std::int8_t>, 2> attention_fp8_scales{};

  // The defaults, with the default operator catalogue of `tile_count`.
  explicit PipelineConfig(std::uint16_t tile_count);

  // An explicit format for a graph input, which then is no longer automatic.
  PipelineConfig with_input(graph::ValueId value, layout::TensorFormat format) &&;
  // An input whose layout the planner chooses, which then has no explicit format.
  PipelineConfig with_automatic_input(graph::ValueId value, layout::Precision precision) &&;
  // Replaces any constraint of the same operation; the new one goes last.
  PipelineConfig with_gemm_plan_constraint(GemmPlanConstraint constraint) &&;
  // A limit of 0 becomes 1.
  PipelineConfig with_operator_candidate_limit(std::uint64_t limit) &&;
};

// `Automatic`, `WhenRequired`, `Flash`, `QkOnly`, ...
void write_debug(zur_common::DebugWriter& w, GemmOutputPacking packing);
void write_debug(zur_common::DebugWriter& w, ConversionStreamingPolicy policy);
void write_debug(zur_common::DebugWriter& w, AttentionStrategy strategy);
void write_debug(zur_common::DebugWriter& w, AttentionProducts products);
// `PipelineConfig { tile_count: 1472, optimization_steps: 8, .. }`, every field in order.
void write_debug(zur_common::DebugWriter& w, const PipelineConfig& config);

}  // namespace zur_codegen::mid
