#include "zur-codegen/package/local/candidate_runs.hpp"

#include <tbb/task_arena.h>

#include <algorithm>
#include <utility>

#include "zur-codegen/package/local/candidate_waves.hpp"
#include "zur-codegen/package/local/search_log_target.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::package::local {

namespace {

std::size_t pool_threads() { return static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency())); }

}  // namespace

std::optional<Winner> evaluate(const Trial& trial, std::size_t index, std::stop_token stop) {
  const zur_common::log::ScopedSpan span("local_candidate", {zur_common::log::field("attempt", trial.attempts + index)});
  const SearchInputs& inputs = *trial.inputs;
  exchange::reuse::ExchangeScheduleCache recipes = trial.recipes;
  auto validated = inputs.back_end->validate((*trial.candidates)[index], inputs.working, trial.mapping,
                                             inputs.expansion_cache, recipes, trial.cycles, nullptr, stop);
  if (!validated) {
    ZUR_LOG(Info, kSearchTarget, "retained feasible incumbent",
            zur_common::log::field("error", validated.error().message()));
    return std::nullopt;
  }
  if (!*validated) {
    // A candidate asked to stop lost to one before it, which says so itself.
    if (stop.stop_requested()) return std::nullopt;
    ZUR_LOG(Info, kSearchTarget, "retained faster incumbent", zur_common::log::field("bounded", true),
            zur_common::log::field("cycles", trial.cycles));
    return std::nullopt;
  }
  if ((*validated)->cycles >= trial.cycles) {
    ZUR_LOG(Info, kSearchTarget, "retained faster incumbent",
            zur_common::log::field("candidate_cycles", (*validated)->cycles),
            zur_common::log::field("cycles", trial.cycles));
    return std::nullopt;
  }
  return Winner{std::move(**validated), std::move(recipes)};
}

EvaluatedAhead evaluate_ahead(Trial trial) {
  EvaluatedAhead ahead;
  trial.recipes = ahead.journaled(trial.recipes);
  ahead.outcome = Speculative<std::optional<Winner>>(
      [trial = std::move(trial)](std::stop_token stop) { return evaluate(trial, 0, std::move(stop)); });
  return ahead;
}

std::optional<std::optional<Winner>> take_outcome(EvaluatedAhead& ahead, const exchange::reuse::RecipeMap& now) {
  auto outcome = ahead.outcome.take([&](const std::optional<Winner>&) {
    if (exchange::reuse::lookups_agree(*ahead.journal, ahead.start, now)) return true;
    ZUR_LOG(Debug, kSearchTarget, "evaluating the first local candidate again",
            zur_common::log::field("reason", "the tile-mapping attempt changed schedules it looked up"));
    return false;
  });
  if (outcome && *outcome) {
    Winner& winner = **outcome;
    winner.recipes = rebased_recipes(winner.recipes, ahead.start, now);
    winner.built.plan.schedule_recipes = rebased_recipes(winner.built.plan.schedule_recipes, ahead.start, now);
  }
  return outcome;
}

exchange::reuse::ExchangeScheduleCache rebased_recipes(const exchange::reuse::ExchangeScheduleCache& finished,
                                                       const exchange::reuse::RecipeMap& start,
                                                       const exchange::reuse::RecipeMap& now) {
  return exchange::reuse::ExchangeScheduleCache(finished.stream_words(),
                                                exchange::reuse::rebase_recipes(finished.recipes(), start, now));
}

void CandidateRuns::note_growth(const zur_common::ProcessMemory& before, const zur_common::ProcessMemory& after,
                                std::size_t builds) {
  if (builds == 0) return;
  growth_ = std::max(growth_.value_or(0), peak_growth(before, after) / builds);
}

bool CandidateRuns::room_for_two() const {
  return step_wave_size(0, growth_, zur_common::read_process_memory().room(), pool_threads()) >= 2;
}

std::optional<zur_common::Found<Winner>> CandidateRuns::first_winner(std::shared_ptr<const Trial> trial,
                                                                     std::optional<std::optional<Winner>> first) {
  const std::size_t count = trial->candidates->size();
  const std::size_t threads = pool_threads();
  zur_common::ProcessMemory before = zur_common::read_process_memory();
  std::size_t in_flight = 0;
  // Charges the growth since the wave before began to each of its
  // candidates; the peak is the lifetime's, so it may predate the wave: an
  // overestimate, which only narrows the waves.
  const auto measure = [&] {
    const zur_common::ProcessMemory after = zur_common::read_process_memory();
    note_growth(before, after, in_flight);
    before = after;
    return after;
  };
  // Only the leader of the first wave, on this thread, takes the outcome known already.
  const auto known = std::make_shared<std::optional<std::optional<Winner>>>(std::move(first));
  auto found = find_first_in_waves(
      count,
      [trial, known](std::size_t i, std::stop_token stop) -> std::optional<Winner> {
        if (i == 0 && *known) return std::exchange(*known, std::nullopt).value();
        return evaluate(*trial, i, std::move(stop));
      },
      [&](std::size_t begin) -> std::size_t {
        const zur_common::ProcessMemory now = measure();
        const std::size_t size = step_wave_size(begin, growth_, now.room(), threads);
        in_flight = std::min(size, count - begin);
        ZUR_LOG(Debug, kSearchTarget, "sized the next wave of local candidates", zur_common::log::field("first", begin),
                zur_common::log::field("candidates", in_flight),
                zur_common::log::field("candidate_bytes", growth_.value_or(0)),
                zur_common::log::field("room_bytes", now.room().value_or(0)));
        return size;
      },
      lane_);
  measure();
  return found;
}

void CandidateRuns::join() { lane_.join(); }

}  // namespace zur_codegen::package::local
