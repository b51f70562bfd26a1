/*
 * Runs the memory analysis on a planned program and leaves its profile on disk as JSON and as a
 * page. The region is first rebuilt as a program with the graph's input kinds, then analysed with
 * a timeline as observer. The recorded values are named, the profile is computed, and only then is
 * the file system touched, so an analysis failure leaves nothing behind. The one state shared
 * between calls is the counter that numbers the files.
 */
#include "zur-codegen/estimate/memory_profile/write.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "zur-codegen/estimate/memory_profile/names.hpp"
#include "zur-codegen/estimate/memory_profile/page.hpp"
#include "zur-codegen/estimate/memory_profile/profile.hpp"
#include "zur-codegen/estimate/memory_profile/timeline.hpp"
#include "zur-codegen/estimate/mid/analyze.hpp"
#include "zur-codegen/estimate/mid/region_peak_memory.hpp"
#include "zur-common/atomic_write.hpp"
#include "zur-common/json/writer.hpp"
#include "zur-common/log.hpp"
#include "zur-common/output_destination.hpp"

namespace zur_codegen::estimate::memory_profile {

namespace {

namespace fs = std::filesystem;
namespace zm = zur_codegen::mid;

constexpr const char* kTarget = "zur_codegen::estimate::memory_profile";

// Numbers the profiles of this process; only profiles whose directory exists take one.
std::atomic<std::uint64_t> next_sequence{0};

// Carries the text of a directory or file failure; the helper below has no text, so the cause of a
// failed resolution or analysis is dropped.
zm::LoweringError profile_error(std::string text) { return zm::LoweringError{zm::LoweringError::MemoryProfile{std::move(text)}}; }
zm::LoweringError invalid_implementation() { return zm::LoweringError{zm::LoweringError::InvalidImplementation{}}; }

// Inputs take the kind of the graph input their value comes from.
void take_input_kinds(zm::MidProgram& program, const graph::ComputeGraph& graph) {
  // Matches by origin. An input whose origin is no graph input keeps the kind it already had.
  for (zm::MidInput& input : program.inputs) {
    const graph::ValueId origin = program.values[input.value.index].origin;
    for (const graph::GraphInput& graph_input : graph.inputs) {
      if (graph_input.value == origin) input.kind = graph_input.kind;
    }
  }
}

void name_values(Timeline& timeline, const graph::ComputeGraph& graph) {
  const NameMap map = name_map(graph);
  for (Value& value : timeline.values) {
    // The map is keyed by graph value, so the lookup uses the origin and not the value's own id.
    // Several values with one origin get the same name.
    DisplayName name = display_name(map, graph::ValueId{value.origin});
    value.name = std::move(name.name);
    value.group = std::move(name.group);
  }
}

}  // namespace

std::expected<void, zm::LoweringError> write(std::string_view scope, const graph::ComputeGraph& graph,
                                             const zm::PipelineConfig& config, std::span<const zm::MidValueId> inputs,
                                             std::span<const zm::MidOperation> operations,
                                             std::span<const zm::MidValueId> outputs,
                                             std::span<const zm::MidValue> values, const mid::ValueCopies& copies) {
  // Tested before any other work, so a run without profiling pays nothing for the analysis.
  if (!config.memory_profile_directory) return {};
  const fs::path& directory = *config.memory_profile_directory;

  auto program = mid::resolved_region(config.tile_count, inputs, operations, outputs, values);
  if (!program) return std::unexpected(invalid_implementation());
  // Done before the analysis, so that it runs on a program with the graph's input kinds.
  take_input_kinds(*program, graph);

  Timeline timeline;
  // Fills `timeline` as it runs; the estimate itself supplies only the peaks used below.
  const auto estimate = mid::analyze_observed(*program, copies, timeline);
  if (!estimate) return std::unexpected(invalid_implementation());
  // Must come before the timeline is moved into the profile.
  name_values(timeline, graph);
  const Profile profile = make_profile(std::string(scope), config, estimate->peak_memory, std::move(timeline));

  if (auto made = zur_common::make_output_directories(directory); !made) {
    return std::unexpected(profile_error(fmt::format("create directory {}: {}", directory.string(), made.error().reason)));
  }

  // Taken only once the directory exists, so earlier failures use up no number, while a failed
  // file write does. The atomic increment gives concurrent calls different numbers.
  const std::uint64_t sequence = next_sequence.fetch_add(1);
  // The third profile of process 42 with scope "a" gets the stem "a-42-2", as the counter starts
  // at 0.
  const fs::path stem = directory / fmt::format("{}-{}-{}", scope, ::getpid(), sequence);
  // `concat` appends to the whole name. Replacing the extension would cut a scope with a dot:
  // "v1.2-42-0" would become "v1.json".
  const fs::path json_path = fs::path(stem).concat(".json");
  const fs::path html_path = fs::path(stem).concat(".html");

  // One text serves both files, so the page shows the same data as the JSON beside it.
  const std::string json = zur_common::json::write_document(profile);
  if (auto written = zur_common::write_file_atomically(json_path, json); !written) {
    return std::unexpected(profile_error(written.error().message()));
  }
  // Written second, so a page that exists after a successful call has its JSON next to it.
  if (auto written = zur_common::write_file_atomically(html_path, page_html(json)); !written) {
    return std::unexpected(profile_error(written.error().message()));
  }

  ZUR_LOG(Info, kTarget, "wrote planner memory profile", zur_common::log::field("path", json_path),
          zur_common::log::field("scope", scope), zur_common::log::field("peak_step", profile.total_peak_step),
          zur_common::log::field("effective_peak_bytes", profile.effective_peak_bytes));
  return {};
}

}  // namespace zur_codegen::estimate::memory_profile
