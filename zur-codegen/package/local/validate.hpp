// Takes one planned candidate through the whole back end: screening and tile
// mapping, storage placement, exchange lowering, kernel planning and
// compilation, and package assembly. Returns the finished package with the
// cycle count assembly measured for it (the plan search's score), or the
// first error. Runs concurrently for different candidates; each call works on
// the schedule recipes it is handed. The kernels are planned and compiled
// beside placement and exchange lowering; the error and the phase events are
// still those of the order above.
#pragma once

#include <cstdint>
#include <expected>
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
#include "zur-codegen/package/local/validator_context.hpp"
#include "zur-codegen/package/package_build_error.hpp"

namespace zur_codegen::package::local {

// `recipes` ends holding the schedules this attempt settled on, whether the
// back end succeeded or not. With `cycles_to_beat`, a candidate whose cycles
// lower bound reaches it is stopped once screened, before anything is placed
// or scheduled: none, logged at INFO "stopped candidate at its cycles lower
// bound" with `cycles_lower_bound` and `cycles`, and `recipes` untouched.
// Such a candidate's kernels are then planned and its kernel runs checked
// (phase "check_kernel_runs") before anything is placed: one that tile
// lowering would refuse fails there, with `recipes` untouched. Without it and
// unless stopped, the result is always a candidate or the back end's first
// error.
// With `cycles_to_beat`, a candidate whose final cycle estimate reaches it is
// not built into a package: none, logged at INFO "stopped candidate at its
// final cycles" with `final_cycles` and `cycles`, `recipes` holding what the
// back end settled on.
// A requested `stop` gives none between one phase and the next, and ends
// the exchange lowerings of the candidate's own phase and of its assembly
// inside their placement loops (logged at DEBUG "stopped candidate whose
// step was decided"): a candidate before it has won, or the search dropped
// the work, so its result no longer counts, whatever a stopped lowering left
// in `recipes`.
// `hand_over`, when given, as the search back end's validation takes it: a
// held expansion replaces the expansion (the screening event is logged all
// the same), an empty one receives this program's expansion on success and
// calls its `placed` once the program is placed.
std::expected<std::optional<ValidatedCandidate>, PackageBuildError> validate(
    const mid::baseline::Baseline& baseline, const mid::PipelineConfig& config,
    const std::optional<std::vector<std::uint16_t>>& tile_mapping,
    const std::shared_ptr<low::expand::cache::ExpansionCache>& cache, exchange::reuse::ExchangeScheduleCache& recipes,
    const ValidatorContext& context, std::optional<std::uint64_t> cycles_to_beat = std::nullopt,
    ExpansionHandOver* hand_over = nullptr, std::stop_token stop = {});

}  // namespace zur_codegen::package::local
