#include "zur-codegen/package/local/candidate_runs.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "zur-codegen/package/local/build_room.hpp"
#include "zur-codegen/package/local/candidate_waves.hpp"
#include "zur-codegen/package/local/pool_threads.hpp"
#include "zur-codegen/package/local/search_log_target.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::package::local {

Evaluation evaluate(const Trial& trial, std::size_t index, std::stop_token stop) {
  const zur_common::log::ScopedSpan span("local_candidate", {zur_common::log::field("attempt", trial.attempts + index)});
  const SearchInputs& inputs = *trial.inputs;
  exchange::reuse::ExchangeScheduleCache recipes = trial.recipes;
  auto validated = inputs.back_end->validate((*trial.candidates)[index], inputs.working, trial.mapping,
                                             inputs.expansion_cache, recipes, trial.cycles, nullptr, stop);
  if (!validated) {
    if (is_machine_failure(validated.error())) return std::unexpected(std::move(validated.error()));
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

namespace {

// An evaluation that decides its step: a winner, or the machine's failure,
// which ends the step as surely. None when the candidate lost.
using Decisive = std::expected<Winner, PackageBuildError>;

std::optional<Decisive> decisive(Evaluation evaluation) {
  if (!evaluation) return Decisive(std::unexpect, std::move(evaluation.error()));
  if (!*evaluation) return std::nullopt;
  return Decisive(std::move(**evaluation));
}

}  // namespace

bool key_holds(const AheadKey& key, const SearchPoint& now) {
  if (key.from.incumbent != now.incumbent || key.from.visited != now.visited) return false;
  return !key.measured || (key.from.cycles == now.cycles && key.from.mapping == now.mapping);
}

EvaluatedAhead evaluate_ahead(Trial trial, const SearchPoint& now) {
  EvaluatedAhead ahead;
  ahead.key = AheadKey{.from = now, .measured = true};
  trial.recipes = exchange::reuse::journaled_copy(trial.recipes, ahead.from);
  ahead.outcome = zur_common::Speculative<Evaluation>(
      [trial = std::move(trial)](std::stop_token stop) { return evaluate(trial, 0, std::move(stop)); });
  return ahead;
}

std::optional<Evaluation> take_outcome(EvaluatedAhead& ahead, const SearchPoint& now,
                                       const exchange::reuse::RecipeMap& recipes) {
  auto taken = take_ahead(ahead, now, recipes, [](Evaluation& evaluation, const auto& rebase) {
    if (!evaluation || !*evaluation) return;
    rebase((*evaluation)->recipes);
    rebase((*evaluation)->built.plan.schedule_recipes);
  });
  if (taken) return std::move(*taken);
  if (taken.error() == NotTaken::SchedulesChanged) {
    ZUR_LOG(Debug, kSearchTarget, "evaluating the first local candidate again",
            zur_common::log::field("reason", "the tile-mapping attempt changed schedules it looked up"));
  }
  return std::nullopt;
}

CandidateRuns::CandidateRuns() : CandidateRuns([] { return zur_common::read_process_memory(); }) {}

CandidateRuns::CandidateRuns(ReadMemory read_memory) : read_memory_(std::move(read_memory)) {}

void CandidateRuns::note_growth(const zur_common::ProcessMemory& before, const zur_common::ProcessMemory& after,
                                std::size_t builds) {
  if (builds == 0) return;
  growth_ = std::max(growth_.value_or(0), build_growth(before, after) / builds);
}

std::expected<std::size_t, PackageBuildError> CandidateRuns::builds_at_once() const {
  return local::builds_at_once(growth_, read_memory_(), pool_threads());
}

std::expected<std::optional<zur_common::Found<Winner>>, PackageBuildError> CandidateRuns::first_winner(
    std::shared_ptr<const Trial> trial, std::optional<Evaluation> first) {
  const std::size_t count = trial->candidates->size();
  const std::size_t threads = pool_threads();
  zur_common::ProcessMemory before = read_memory_();
  // Candidate builds running in the wave now: a first candidate whose
  // outcome is known already runs none.
  std::size_t in_flight = 0;
  const bool first_known = first.has_value();
  // Charges the growth since the wave before began to each of its
  // candidates; the peak is the lifetime's, so it may predate the wave: an
  // overestimate, which only narrows the waves.
  const auto measure = [&] {
    const zur_common::ProcessMemory after = read_memory_();
    note_growth(before, after, in_flight);
    before = after;
    return after;
  };
  // Only the leader of the first wave, on this thread, takes the outcome known already.
  const auto known = std::make_shared<std::optional<Evaluation>>(std::move(first));
  // Set before a wave that memory holds no build of: every candidate from
  // there on is left unbuilt, in waves of one, and the step ends with it.
  std::optional<PackageBuildError> refused;
  const auto skip = std::make_shared<std::atomic<bool>>(false);
  auto found = find_first_in_waves(
      count,
      [trial, known, skip](std::size_t i, std::stop_token stop) -> std::optional<Decisive> {
        if (i == 0 && *known) return decisive(std::exchange(*known, std::nullopt).value());
        if (skip->load()) return std::nullopt;
        return decisive(evaluate(*trial, i, std::move(stop)));
      },
      [&](std::size_t begin) -> std::size_t {
        const zur_common::ProcessMemory now = measure();
        if (!refused) {
          if (auto fitting = local::builds_at_once(growth_, now, threads); !fitting) {
            in_flight = 0;
            // A first candidate known already needs no build of its own.
            if (begin == 0 && first_known) return 1;
            refused = std::move(fitting.error());
            skip->store(true);
          }
        }
        if (refused) {
          in_flight = 0;
          return 1;
        }
        const std::size_t size = step_wave_size(begin, growth_, now.room(), threads);
        const std::size_t in_wave = std::min(size, count - begin);
        in_flight = in_wave - (begin == 0 && first_known ? 1 : 0);
        ZUR_LOG(Debug, kSearchTarget, "sized the next wave of local candidates", zur_common::log::field("first", begin),
                zur_common::log::field("candidates", in_wave),
                zur_common::log::field("candidate_bytes", growth_.value_or(0)),
                zur_common::log::field("room_bytes", now.room().value_or(0)));
        return size;
      },
      lane_);
  measure();
  if (found && !found->value) return std::unexpected(std::move(found->value.error()));
  if (refused) return std::unexpected(std::move(*refused));
  if (!found) return std::nullopt;
  return zur_common::Found<Winner>{found->index, std::move(*found->value)};
}

void CandidateRuns::join() { lane_.join(); }

}  // namespace zur_codegen::package::local
