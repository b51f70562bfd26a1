// The tile-mapping attempt validated beside the incumbent's own validation.
// The mapping is proposed from the incumbent's program and placement, which
// the rest of its validation keeps as they are, so the attempt can start as
// soon as the incumbent is placed, from the schedule recipes held then. It
// is taken only when the recipes the incumbent's validation left would have
// led it to the same schedules; otherwise the search validates it again
// after.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "zur-codegen/exchange/reuse/exchange_schedule_cache.hpp"
#include "zur-codegen/exchange/reuse/selection_journal.hpp"
#include "zur-codegen/mid/recipe.hpp"
#include "zur-codegen/package/expanded_program.hpp"
#include "zur-codegen/package/local/candidate_runs.hpp"
#include "zur-common/speculative.hpp"
#include "zur-codegen/package/local/validated_candidate.hpp"
#include "zur-codegen/package/package_build_error.hpp"

namespace zur_codegen::package::local {

// A tile mapping proposed for the incumbent: none when the model proposes
// none.
using ProposedMapping = std::expected<std::optional<std::vector<std::uint16_t>>, PackageBuildError>;

// What validating the attempt gave, and the schedule recipes it left (the
// search keeps them whatever the outcome).
struct MappingOutcome {
  std::expected<std::optional<ValidatedCandidate>, PackageBuildError> validated;
  exchange::reuse::ExchangeScheduleCache recipes;
};

using MappingAhead = Ahead<MappingOutcome>;

// Starts validating `incumbent` under `mapping` beside the caller, at the
// priority of the caller's own work, from `recipes` and the incumbent's
// `expanded` program, with the inputs' working configuration; `from` is the
// search's point, at which `incumbent` is its incumbent. No cycles to beat
// are read: the incumbent's own are not known yet.
MappingAhead validate_mapping_ahead(std::shared_ptr<const SearchInputs> inputs, mid::baseline::Baseline incumbent,
                                    std::vector<std::uint16_t> mapping,
                                    const exchange::reuse::ExchangeScheduleCache& recipes, ExpandedProgram expanded,
                                    const SearchPoint& from);

// The attempt's outcome when its key holds at `now` and the recipes
// `recipes` lead it to the schedules it found, its recipes (and its plan's)
// rebased onto `recipes`; none when it must be validated again or nothing
// was started.
std::optional<MappingOutcome> take_mapping_outcome(MappingAhead& ahead, const SearchPoint& now,
                                                   const exchange::reuse::RecipeMap& recipes);

}  // namespace zur_codegen::package::local
