// What the consumers of every value of one region would like to receive,
// gathered once before the region is planned: per value a sorted list of
// distinct demands. Demands on a GELU's or a view's result pass on to its
// input, so the operations are visited from last to first.
#pragma once

#include <map>
#include <span>
#include <vector>

#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/graph/operation.hpp"
#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/candidates/demand/output_demand.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::candidates::demand {

class OutputDemands {
 public:
  OutputDemands() = default;
  // The demands of a region's operations (in program order) on the values
  // they read. A value without a known shape simply gathers fewer demands.
  OutputDemands(std::span<const graph::Operation> operations, const std::map<graph::ValueId, graph::TensorShape>& shapes,
                const PipelineConfig& config);

  // Adds the demand unless an equal one is listed, keeping the list sorted.
  void insert(graph::ValueId value, const OutputDemand& demand);
  // Empty for a value without demands.
  std::span<const OutputDemand> of(graph::ValueId value) const;

  const std::map<graph::ValueId, std::vector<OutputDemand>>& all() const { return demands_; }

 private:
  std::map<graph::ValueId, std::vector<OutputDemand>> demands_;
};

// The map of value ids to their demand lists.
void write_debug(zur_common::DebugWriter& w, const OutputDemands& demands);

}  // namespace zur_codegen::mid::candidates::demand
