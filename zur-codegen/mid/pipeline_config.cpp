/*
 * Provides the chained setters of the compiler settings and their rendering as text. A setter runs
 * on an expiring object, changes its setting and moves the whole configuration into the result, so
 * calls can be strung together and the object called on must not be read afterwards. The two input
 * setters work as a pair: each removes the value from the other's map, so the later call decides.
 * Enum writers look names up by position, and the record writer uses them for its enum fields.
 */
#include "zur-codegen/mid/pipeline_config.hpp"

#include <algorithm>
#include <utility>

#include "zur-common/debug.hpp"

namespace zur_codegen::mid {

// The candidates are built here from tiles, so assigning tile_count later does not rebuild them.
// The other fields take the defaults in their declarations.
PipelineConfig::PipelineConfig(std::uint16_t tiles)
    : tile_count(tiles), operator_candidates(catalogue::default_operator_candidates(tiles)) {}

PipelineConfig PipelineConfig::with_input(graph::ValueId value, layout::TensorFormat format) && {
  inputs.insert_or_assign(value, std::move(format));
  automatic_inputs.erase(value);
  return std::move(*this);
}

PipelineConfig PipelineConfig::with_automatic_input(graph::ValueId value, layout::Precision precision) && {
  inputs.erase(value);
  automatic_inputs.insert_or_assign(value, precision);
  return std::move(*this);
}

PipelineConfig PipelineConfig::with_gemm_plan_constraint(GemmPlanConstraint constraint) && {
  // Erasing first keeps one constraint per operation: with constraints for A and B, a new one for
  // A leaves B, then A. The comparison reads constraint, so it has to come before the move.
  std::erase_if(gemm_plan_constraints,
                [&](const GemmPlanConstraint& c) { return c.source_operation == constraint.source_operation; });
  gemm_plan_constraints.push_back(std::move(constraint));
  return std::move(*this);
}

PipelineConfig PipelineConfig::with_operator_candidate_limit(std::uint64_t limit) && {
  operator_candidate_limit = std::max<std::uint64_t>(limit, 1);
  return std::move(*this);
}

void write_debug(zur_common::DebugWriter& w, GemmOutputPacking packing) {
  // The enumerator's value is the index, so the names must follow the declaration order: Native is
  // 1 and picks the second name. A new enumerator needs its name at the same position here.
  static constexpr const char* kNames[] = {"Automatic", "Native", "Packed"};
  w.unit(kNames[static_cast<std::size_t>(packing)]);
}

void write_debug(zur_common::DebugWriter& w, ConversionStreamingPolicy policy) {
  static constexpr const char* kNames[] = {"Never", "WhenRequired", "Always"};
  w.unit(kNames[static_cast<std::size_t>(policy)]);
}

void write_debug(zur_common::DebugWriter& w, AttentionStrategy strategy) {
  static constexpr const char* kNames[] = {"Automatic", "Flash", "Materialized"};
  w.unit(kNames[static_cast<std::size_t>(strategy)]);
}

void write_debug(zur_common::DebugWriter& w, AttentionProducts products) {
  // QkOnly has the value 2 and so picks the third name; inserting an enumerator in the middle
  // shifts those after it.
  static constexpr const char* kNames[] = {"Automatic", "SharedRows", "QkOnly", "PvOnly", "Independent"};
  w.unit(kNames[static_cast<std::size_t>(products)]);
}

void write_debug(zur_common::DebugWriter& w, const PipelineConfig& config) {
  // Fields are listed by hand in declaration order. A field added to the struct but not here would
  // let two different configurations render alike, while renaming or reordering an entry changes
  // the text of every configuration.
  w.record("PipelineConfig")
      .field("tile_count", config.tile_count)
      .field("optimization_steps", config.optimization_steps)
      .field("load_search_state", config.load_search_state)
      .field("save_search_state", config.save_search_state)
      .field("capacity_baseline", config.capacity_baseline)
      .field("exchange_stream_words", config.exchange_stream_words)
      .field("inputs", config.inputs)
      .field("automatic_inputs", config.automatic_inputs)
      .field("operator_candidates", config.operator_candidates)
      .field("gemm_precisions", config.gemm_precisions)
      .field("shape_aware_active_tile_counts", config.shape_aware_active_tile_counts)
      .field("operator_candidate_limit", config.operator_candidate_limit)
      .field("exchange_table_budget_bytes", config.exchange_table_budget_bytes)
      .field("exchange_transfer_limit_per_tile", config.exchange_transfer_limit_per_tile)
      .field("exchange_table_cost_per_byte", config.exchange_table_cost_per_byte)
      .field("gemm_plan_constraints", config.gemm_plan_constraints)
      .field("gemm_output_packing", config.gemm_output_packing)
      .field("max_parallel_reductions", config.max_parallel_reductions)
      .field("standard_memory_reservation_bytes", config.standard_memory_reservation_bytes)
      .field("memory_profile_directory", config.memory_profile_directory)
      .field("tile_memory_budget_bytes", config.tile_memory_budget_bytes)
      .field("profiling", config.profiling)
      .field("diagnostic_checkpoints", config.diagnostic_checkpoints)
      .field("exchange_diagnostics", config.exchange_diagnostics)
      .field("conversion_streaming", config.conversion_streaming)
      .field("attention_strategy", config.attention_strategy)
      .field("attention_products", config.attention_products)
      .field("attention_fp8_scales", config.attention_fp8_scales)
      .finish();
}

}  // namespace zur_codegen::mid
