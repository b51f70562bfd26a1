/*
 * Supplies the steps around region planning in `lower`: widening the operator catalogue first,
 * then creating a program value for each graph input, and finally rewriting the resolved program.
 * The widened configuration is the one the later steps read. Input creation fills the value map
 * and lowering state that region planning then works on, so it has to run before it.
 */
#include "zur-codegen/mid/baseline/lower.hpp"

#include <algorithm>
#include <vector>

#include "zur-codegen/mid/unique_candidate_list.hpp"

namespace zur_codegen::mid::baseline {

std::optional<PipelineConfig> widened_catalogue(const graph::ComputeGraph& graph, const PipelineConfig& config) {
  if (!config.shape_aware_active_tile_counts) return std::nullopt;
  if (config.operator_candidates != catalogue::default_operator_candidates(config.tile_count)) return std::nullopt;
  std::vector<graph::TensorShape> shapes;
  for (const auto& [value, shape] : graph.shapes) shapes.push_back(shape);
  // Every lowering of a search widens the catalogue again: a list that
  // hashes its entries keeps that from comparing each against all before it.
  catalogue::UniqueCandidateList<catalogue::OperatorCandidate> candidates;
  // The configured candidates go in ahead of the shape-aware ones, and the list holds each
  // distinct candidate once, so overlapping tile counts add no duplicates.
  for (const auto& candidate : config.operator_candidates) candidates.push(candidate);
  for (const std::uint16_t count : catalogue::shape_aware_active_tile_counts(config.tile_count, shapes)) {
    for (auto& candidate : catalogue::operator_candidates_for_tile_count(count)) candidates.push(std::move(candidate));
  }
  // The caller's configuration may be shared by concurrent lowerings, so the wider catalogue goes
  // into a copy.
  PipelineConfig widened = config;
  widened.operator_candidates = std::move(candidates).take();
  return widened;
}

MidProgram rewritten(MidProgram program, const PipelineConfig& config, const Recipe& recipe) {
  // An empty result means the pass had no replacement, and the program stays as it was. Otherwise
  // the next pass sees the rewritten program, which makes the order of the calls below
  // significant.
  const auto replace = [&program](std::optional<MidProgram> rewrite) {
    if (rewrite) program = std::move(*rewrite);
  };
  // Diagnostic checkpoints compare every operation's own result: only the
  // copy-source placement, which keeps the operations, runs with them.
  if (!config.diagnostic_checkpoints) {
    replace(elementwise::with_elementwise_fusions(program));
    if (recipe.packing_rows) replace(packing::with_distributed_packing(program, *recipe.packing_rows));
    // A value of 0 or 1 skips this pass.
    if (recipe.parallel_reductions > 1) replace(with_overlapped_reductions(program, recipe.parallel_reductions));
  }
  if (recipe.disjoint_copy_sources) replace(with_disjoint_copy_sources(program, config.diagnostic_checkpoints));
  return program;
}

std::expected<std::vector<MidInput>, LoweringError> create_inputs(const graph::ComputeGraph& graph,
                                                                  const PipelineConfig& config,
                                                                  lowering::LoweringState& state, ValueMap& value_map) {
  std::vector<MidInput> inputs;
  for (const graph::GraphInput& input : graph.inputs) {
    layout::TensorFormat format;
    bool automatic = false;
    // An explicit format takes precedence when a value is listed in both maps.
    if (const auto explicit_format = config.inputs.find(input.value); explicit_format != config.inputs.end()) {
      format = explicit_format->second;
    } else if (const auto precision = config.automatic_inputs.find(input.value);
               precision != config.automatic_inputs.end()) {
      automatic = true;
      format.precision = precision->second;
      // A parameter is tiled by its flat element count whatever its rank. With 4-byte elements, a
      // 4x6 parameter has 24 elements in blocks of 2, so at most 12 partitions, while a host input
      // of that shape is split by its 4 rows.
      format.layout = input.kind == graph::GraphInputKind::Parameter
                          ? element_block_layout(input.shape.elements(), precision->second, config.tile_count)
                          : canonical(input.shape.dims, precision->second, config.tile_count, config.capacity_baseline);
    } else {
      // Inputs handled before this one stay in `state` and `value_map`, so the caller must drop
      // both on an error.
      return std::unexpected(LoweringError{LoweringError::MissingInputType{input.value}});
    }
    const MidValueId id = state.next_id();
    // Each input starts at tile offset 0 in a storage group of its own, named by its own id.
    state.values.push_back(MidValue{.id = id,
                                    .tile_offset = 0,
                                    .tensor_type = layout::TensorType{input.shape, std::move(format)},
                                    .origin = input.value,
                                    .storage_group = id});
    if (input.kind == graph::GraphInputKind::Parameter) {
      state.parameters.insert(id);
      // Only parameters are recorded here; a host input with an automatic layout leaves no mark in
      // `state`.
      if (automatic) state.automatic_inputs.insert(id);
    }
    value_map.insert_or_assign(input.value, id);
    inputs.push_back(MidInput{.name = input.name, .kind = input.kind, .value = id});
  }
  return inputs;
}

template std::expected<Baseline, LoweringError> lower(const graph::ComputeGraph&, const PipelineConfig&,
                                                      const estimate::cycles::Zur21CostModel&, const Recipe&,
                                                      PlanSelection);
template std::expected<Baseline, LoweringError> lower(
    const graph::ComputeGraph&, const PipelineConfig&,
    const estimate::cycles::MemoizedCostModel<estimate::cycles::Zur21CostModel>&, const Recipe&, PlanSelection);

}  // namespace zur_codegen::mid::baseline
