// Hash feeds for the graph payloads that plans carry (GEMM and attention
// options, factor views, slices), field by field in declaration order, so that
// plans can key the implementation memo.
#pragma once

#include "zur-codegen/graph/attention_options.hpp"
#include "zur-codegen/graph/axis_slice.hpp"
#include "zur-codegen/graph/gemm_options.hpp"
#include "zur-codegen/graph/view/axis_factor_view.hpp"
#include "zur-codegen/mid/layout/hasher.hpp"

namespace zur_codegen::mid::op {

void hash_append(layout::Hasher& h, const graph::GemmOptions& options);
void hash_append(layout::Hasher& h, const graph::AttentionOptions& options);
void hash_append(layout::Hasher& h, const graph::view::AxisFactorView& view);
void hash_append(layout::Hasher& h, const graph::AxisSlice& slice);

}  // namespace zur_codegen::mid::op
