/*
 * Converts the plan search's progress to and from a JSON checkpoint and decides whether a loaded
 * one may be used. Saving copies the current baseline and inputs into the caller's record, then
 * writes the whole record; loading parses the text and compares version and context. Whether the
 * ids in a record exist in the graph is a separate check, because loading is given only the
 * context string. One field table drives both reading and writing, so the two directions agree on
 * keys.
 */
#include "zur-codegen/package/local/checkpoint/state.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <set>
#include <utility>

#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/graph/graph_json.hpp"
#include "zur-codegen/mid/layout/format_json.hpp"
#include "zur-codegen/mid/operator/plan_json.hpp"
#include "zur-codegen/mid/recipe_json.hpp"
#include "zur-common/json/reader.hpp"
#include "zur-common/json/record.hpp"
#include "zur-common/atomic_write.hpp"
#include "zur-common/json/writer.hpp"
#include "zur-common/log.hpp"
#include "zur-common/output_destination.hpp"
#include "zur-common/read_whole_file.hpp"

namespace zur_codegen::package::local::checkpoint {

namespace json = zur_common::json;

namespace {

constexpr std::string_view kStateTarget = "zur_codegen::package::local::checkpoint";

// A field added to the record must be listed here too, or it is neither saved nor restored. Only
// the mapping's key may be absent from the input.
constexpr auto kState = json::record<State>(
    "struct State", json::field<&State::version>("version"), json::field<&State::context>("context"),
    json::field<&State::recipe>("recipe"), json::field<&State::alternatives>("alternatives"),
    json::field<&State::inputs>("inputs"), json::field<&State::visited>("visited"),
    json::field<&State::mapping>("mapping", json::Presence::MayOmitKey),
    json::field<&State::mapping_checked>("mapping_checked"), json::field<&State::attempts>("attempts"));

// Far above any checkpoint a search writes: the bound only keeps a stream
// given by mistake (/dev/zero) from filling memory.
constexpr std::uint64_t kMostStateBytes = std::uint64_t{1} << 30;

}  // namespace

State State::create(std::string context, std::optional<std::vector<std::uint16_t>> mapping) {
  State state;
  state.context = std::move(context);
  state.mapping = std::move(mapping);
  return state;
}

void write_json(json::Writer& w, const State& state) { kState.write(w, state); }

json::Status read_json(json::Reader& r, State& state) { return kState.read(r, state); }

namespace {

// Shared by the version and context test in `load` and the id test in `accept_for_graph`, so both
// refusals read the same to the user.
PackageBuildError mismatch() {
  return PackageBuildError::invalid("search state does not match this graph/configuration or schema");
}

// Repeat bodies included: their operations are planned like top-level ones.
void collect_operations(const std::vector<graph::Operation>& list, std::set<graph::OperationId>& ids) {
  // Ids from every nesting depth land in the one set: for a repeat within a repeat, the outer
  // repeat, the inner one and the operations in both bodies are all added.
  for (const graph::Operation& operation : list) {
    ids.insert(operation.id);
    if (const auto* repeat = std::get_if<graph::Repeat>(&operation.kind.value)) {
      collect_operations(repeat->body.operations, ids);
    }
  }
}

// Checks the three places where a recipe refers to operations: the keys of its plans, its open
// boundaries and its early casts. An empty recipe passes, since `all_of` over nothing is true, so
// a state saved before anything was charged is not refused for its empty lists.
bool recipe_names_only(const mid::baseline::Recipe& recipe, const std::set<graph::OperationId>& operations) {
  const auto known = [&](graph::OperationId id) { return operations.contains(id); };
  return std::ranges::all_of(recipe.plans, [&](const auto& entry) { return known(entry.first); }) &&
         std::ranges::all_of(recipe.open_boundaries, known) && std::ranges::all_of(recipe.early_casts, known);
}

}  // namespace

std::expected<void, PackageBuildError> accept_for_graph(const State& state, const graph::ComputeGraph& graph) {
  std::set<graph::OperationId> operations;
  collect_operations(graph.operations, operations);
  std::set<graph::ValueId> inputs;
  // Pinned formats are keyed by value id, not operation id, so they need a set of their own.
  for (const graph::GraphInput& input : graph.inputs) inputs.insert(input.value);
  const bool recipes_fit =
      recipe_names_only(state.recipe, operations) &&
      std::ranges::all_of(state.visited, [&](const auto& recipe) { return recipe_names_only(recipe, operations); });
  // Only the operation ids are compared here; the plans listed under them are not examined.
  const bool alternatives_fit =
      std::ranges::all_of(state.alternatives, [&](const auto& entry) { return operations.contains(entry.first); });
  const bool inputs_fit =
      std::ranges::all_of(state.inputs, [&](const auto& entry) { return inputs.contains(entry.first); });
  if (!recipes_fit || !alternatives_fit || !inputs_fit) return std::unexpected(mismatch());
  return {};
}

// Parsing comes before the version and context test, so a malformed file is reported with its path
// and the parser's message, while a well-formed one from another search gets the general mismatch
// error.
std::expected<State, PackageBuildError> State::load(const std::filesystem::path& path, std::string_view context) {
  auto text = zur_common::read_whole_text(path, kMostStateBytes);
  if (!text) {
    return std::unexpected(
        PackageBuildError::io(text.error().code, fmt::format("read {}: {}", path.string(), text.error().reason)));
  }
  auto state = json::read_document<State>(*text);
  if (!state) {
    return std::unexpected(
        PackageBuildError::invalid(fmt::format("invalid search state {}: {}", path.native(), state.error().message())));
  }
  // The context must match in full: a changed graph, tile mapping or configuration setting that
  // shows in the string refuses the checkpoint.
  if (state->version != 1 || state->context != context) return std::unexpected(mismatch());
  ZUR_LOG(Info, kStateTarget, "loaded mid-plan search state", zur_common::log::field("path", path),
          zur_common::log::field("attempts", state->attempts));
  return std::move(*state);
}

std::expected<void, PackageBuildError> State::save(State& state, const mid::PipelineConfig& build,
                                                   const mid::baseline::Baseline& baseline,
                                                   const mid::PipelineConfig& working) {
  // Returns before touching `state`, so without a save path its recipe, alternatives and inputs
  // keep their earlier values.
  if (!build.save_search_state) return {};
  const std::filesystem::path& path = *build.save_search_state;
  // Only these three fields are refreshed here; visited recipes, mapping, its flag and the attempt
  // count are written as the caller left them, so they must be current before the call. The
  // refresh precedes the write, so after a failed save the record in memory is already newer than
  // the file.
  state.recipe = baseline.recipe;
  state.alternatives = baseline.alternatives;
  state.inputs = working.inputs;

  // Made and written like every other output: never through a link or into
  // a directory another user planted on the way.
  const std::filesystem::path parent = path.parent_path();
  // A bare file name such as `state.json` has an empty parent path, and then there is no directory
  // to make.
  if (!parent.empty()) {
    if (auto made = zur_common::make_output_directories(parent); !made) {
      return std::unexpected(PackageBuildError::io(made.error().code, "create " + parent.string() + ": " +
                                                                          made.error().reason));
    }
  }
  std::string text;
  text.reserve(128);
  json::Writer writer(text, json::Style::Compact);
  write_json(writer, state);
  // The checkpoint is read back by a later build: only a regular file will do.
  if (auto written = zur_common::write_file_atomically(path, text, zur_common::Streams::Refused); !written) {
    return std::unexpected(PackageBuildError::io(written.error().code, written.error().message()));
  }
  ZUR_LOG(Info, kStateTarget, "saved mid-plan search state", zur_common::log::field("path", path),
          zur_common::log::field("attempts", state.attempts), zur_common::log::field("bytes", text.size()));
  return {};
}

}  // namespace zur_codegen::package::local::checkpoint
