// What the plan search asks of the back end: validating a planned candidate
// (the whole back end, bound by the build to its compiled runtime and package
// configuration) and proposing a logical tile mapping for the incumbent. The
// build binds the real chain; tests bind scripted ones.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "zur-codegen/exchange/reuse/exchange_schedule_cache.hpp"
#include "zur-codegen/low/expand/cache/expansion_cache.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"
#include "zur-codegen/mid/recipe.hpp"
#include "zur-codegen/package/local/expansion_hand_over.hpp"
#include "zur-codegen/package/local/validated_candidate.hpp"
#include "zur-codegen/package/package_build_error.hpp"

namespace zur_codegen::package::local {

struct SearchBackEnd {
  // Builds `baseline` under the configuration with the tile mapping, sharing
  // the expansion cache; leaves in `recipes` the schedules the back end
  // settled on, whatever the outcome. With `cycles_to_beat` it may instead
  // give none, once a lower bound of the candidate's cycles shows it cannot
  // come in below them (its `recipes` then of no use), and it may fail such
  // a candidate by a check that runs earlier than the step that would
  // otherwise fail it (the search treats every failure of the program
  // alike; a failure of the machine, `is_machine_failure`, ends it); without, it
  // always gives a candidate or an error. A non-null `hand_over` holding an
  // expansion (of this baseline's program, the caller vouches) is used
  // instead of expanding the program again; an empty one is filled with
  // this program's unmapped expansion when the validation succeeds, and its
  // `placed` is called with the program and placement as soon as the
  // program is placed. Once `stop` is requested (a candidate before it
  // in the search's order has won, or the search dropped work it ran ahead)
  // it may give none at its next check. Called concurrently for candidates.
  using Validate = std::function<std::expected<std::optional<ValidatedCandidate>, PackageBuildError>(
      const mid::baseline::Baseline& baseline, const mid::PipelineConfig& config,
      const std::optional<std::vector<std::uint16_t>>& mapping,
      const std::shared_ptr<low::expand::cache::ExpansionCache>& cache, exchange::reuse::ExchangeScheduleCache& recipes,
      std::optional<std::uint64_t> cycles_to_beat, ExpansionHandOver* hand_over, std::stop_token stop)>;
  // A better logical tile mapping for the incumbent's program as placed, or none.
  using ProposeMapping = std::function<std::expected<std::optional<std::vector<std::uint16_t>>, PackageBuildError>(
      const low::LowProgram& program, const place::Placement& placement)>;

  Validate validate;
  ProposeMapping propose_mapping;
};

}  // namespace zur_codegen::package::local
