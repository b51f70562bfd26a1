// The precisions the host needs to read a package's values: every graph value
// a mid-level value of the final program carries (the first such mid-level
// value wins), and the multiply precision of every graph operation that runs
// a GEMM kernel (its last GEMM run wins).
#pragma once

#include <map>

#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/low/graph/tile_graph.hpp"
#include "zur-codegen/mid/layout/precision.hpp"

namespace zur_codegen::package {

std::map<graph::ValueId, mid::layout::Precision> package_value_precisions(const low::graph::TileGraph& graph);

std::map<graph::OperationId, mid::layout::Precision> package_multiply_precisions(const low::graph::TileGraph& graph);

}  // namespace zur_codegen::package
