// The plans a flash attention gets without a catalogue template: a flash and
// a materialized base plan on the query and key grids its head count leaves
// per tile, each varied over the grids of its matrix products; and the two
// filters that keep only the configured attention strategy and FP8 scales.
#pragma once

#include <span>
#include <vector>

#include "zur-codegen/graph/operation.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"

namespace zur_codegen::mid::candidates::attention {

// Appends the attention plans of a non-causal flash attention over query,
// key and value of rank 3 sharing a head count B in 1 ..= 65535. Returns
// false when the key grid is empty: the operation then gets no plans at all.
bool append_attention_plans(const graph::Operation& operation, std::span<const layout::TensorType> inputs,
                            const PipelineConfig& config, std::vector<op::OperatorPlan>& plans);

// Drops the attention plans the configured strategy excludes; other plans stay.
void retain_attention_strategy(std::vector<op::OperatorPlan>& plans, AttentionStrategy strategy);

// With at least one configured scale, keeps only attention plans carrying
// exactly the configured pair; does nothing without configured scales.
void retain_attention_fp8_scales(std::vector<op::OperatorPlan>& plans,
                                 const std::array<std::optional<std::int8_t>, 2>& scales);

}  // namespace zur_codegen::mid::candidates::attention
