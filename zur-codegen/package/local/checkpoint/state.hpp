// The local plan search's progress as one record: the incumbent recipe with
// its alternative plans, the pinned input formats, every recipe already
// charged, the tile mapping in force and the attempt count. Kept in memory for
// a whole search and written after each step to a compact JSON checkpoint, so
// a later build of the same graph and configuration resumes where this one
// stopped. A checkpoint is bound to its graph and configuration by a context
// string (context_string.hpp); one of another context is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/mid/layout/tensor_format.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"
#include "zur-codegen/mid/recipe.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-common/json/reader.hpp"
#include "zur-common/json/writer.hpp"

namespace zur_codegen::graph {
struct ComputeGraph;
}  // namespace zur_codegen::graph

namespace zur_codegen::package::local::checkpoint {

struct State {
  // Always 1 in a usable checkpoint.
  std::uint32_t version = 1;
  std::string context;
  // The effective recipe of the last accepted baseline.
  mid::baseline::Recipe recipe;
  // Every plan the last accepted lowering generated, per operation.
  std::map<graph::OperationId, std::vector<mid::op::OperatorPlan>> alternatives;
  // The graph-input formats the search plans with.
  std::map<graph::ValueId, mid::layout::TensorFormat> inputs;
  // Every recipe charged so far, in charge order.
  std::vector<mid::baseline::Recipe> visited;
  // The logical tile mapping in force.
  std::optional<std::vector<std::uint16_t>> mapping;
  // The tile-mapping step has run.
  bool mapping_checked = false;
  // Candidate builds charged so far.
  std::uint64_t attempts = 0;

  // A fresh search's state: version 1, the empty recipe, nothing else but
  // the caller's tile mapping.
  static State create(std::string context, std::optional<std::vector<std::uint16_t>> mapping);

  // Reads the checkpoint at `path`; refuses a file that does not parse
  // ("invalid search state {}: {}") and one of another version or context
  // ("search state does not match this graph/configuration or schema").
  // Logs "loaded mid-plan search state".
  static std::expected<State, PackageBuildError> load(const std::filesystem::path& path, std::string_view context);

  // Refreshes the recipe and alternatives from `baseline` and the inputs from
  // `working`, then writes the whole record to `build.save_search_state`
  // with `zur_common::write_file_atomically`, making its directory first;
  // does nothing without a save path. A failed save leaves the previous file
  // as it was.
  static std::expected<void, PackageBuildError> save(State& state, const mid::PipelineConfig& build,
                                                     const mid::baseline::Baseline& baseline,
                                                     const mid::PipelineConfig& working);

  friend bool operator==(const State&, const State&) = default;
};

// A loaded state names only what `graph` holds: every operation of its
// recipes and alternatives is an operation of the graph, and every
// pinned input is a graph input. A hand-edited or foreign file that names
// anything else is refused with "search state does not match this
// graph/configuration or schema", as a context mismatch is.
std::expected<void, PackageBuildError> accept_for_graph(const State& state, const graph::ComputeGraph& graph);

// The nine keys in declaration order; the array form is read too.
void write_json(zur_common::json::Writer& w, const State& state);
zur_common::json::Status read_json(zur_common::json::Reader& r, State& state);

}  // namespace zur_codegen::package::local::checkpoint
