/*
 * Renders a search's graph, configuration and tile mapping as one text, which checkpoint loading
 * compares for exact equality.
 */
#include "zur-codegen/package/local/checkpoint/context_string.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::package::local::checkpoint {

std::string context_string(const graph::ComputeGraph& graph, const mid::PipelineConfig& config,
                           const std::optional<std::vector<std::uint16_t>>& tile_mapping) {
  // Only these may differ between the runs that share one checkpoint.
  mid::PipelineConfig neutral = config;
  // Reset on the copy, since the caller's configuration still needs its save path. A setting that
  // shows in the debug text and is not reset here ties a checkpoint to its value.
  neutral.optimization_steps = 0;
  neutral.load_search_state.reset();
  neutral.save_search_state.reset();
  neutral.memory_profile_directory.reset();
  neutral.exchange_diagnostics = false;
  return zur_common::debug_string(graph) + "\n" + zur_common::debug_string(neutral) + "\n" +
         zur_common::debug_string(tile_mapping);
}

}  // namespace zur_codegen::package::local::checkpoint
