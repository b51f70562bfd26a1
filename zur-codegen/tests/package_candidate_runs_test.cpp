// How a step's candidate builds are measured: the growth the process took
// over a wave is charged to the builds that wave really ran, so that a first
// candidate whose outcome was known before the step (evaluated ahead) does
// not halve the growth charged to the one build beside it and let the next
// waves run wider than memory holds.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zur-codegen/package/local/candidate_runs.hpp"

namespace package_candidate_runs_test {

namespace {

using namespace zur_codegen;
using package::local::CandidateRuns;
using package::local::Evaluation;
using package::local::SearchBackEnd;
using package::local::SearchInputs;
using package::local::Trial;
using package::local::ValidatedCandidate;
using zur_common::ProcessMemory;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// A back end every candidate loses on, counting the candidates built.
struct LosingBackEnd {
  std::mutex mutex;
  std::size_t built = 0;

  SearchBackEnd bind() {
    return SearchBackEnd{
        .validate = [this](const mid::baseline::Baseline&, const mid::PipelineConfig&,
                           const std::optional<std::vector<std::uint16_t>>&,
                           const std::shared_ptr<low::expand::cache::ExpansionCache>&,
                           exchange::reuse::ExchangeScheduleCache&, std::optional<std::uint64_t>,
                           package::local::ExpansionHandOver*, std::stop_token)
            -> std::expected<std::optional<ValidatedCandidate>, package::PackageBuildError> {
          const std::lock_guard lock(mutex);
          ++built;
          return std::optional<ValidatedCandidate>();
        },
        .propose_mapping = {}};
  }
};

// The figures a scripted process shows: `before` for the first `reads_before`
// readings, `after` from then on.
struct ScriptedMemory {
  ProcessMemory before;
  ProcessMemory after;
  std::size_t reads_before = 0;
  std::size_t reads = 0;

  ProcessMemory operator()() { return reads++ < reads_before ? before : after; }
};

// A step of two candidates whose first wave holds both, over which the
// process's peak rises by 4 GiB: charged to two builds when both were built,
// to one when the first's outcome was known already. Half of a 10 GiB room
// holds two builds of 2 GiB, not two of 4 GiB.
TEST(CandidateRuns, AWaveCountsOnlyTheBuildsItRan) {
  struct Case {
    std::string name;
    std::optional<Evaluation> first;
    std::size_t built;
    std::size_t at_once;
  };
  const std::vector<Case> cases = {
      {"both built", std::nullopt, 2, 2},
      {"the first known to have lost", Evaluation(std::optional<package::local::Winner>()), 1, 1},
  };
  for (const Case& c : cases) {
    LosingBackEnd back_end;
    const SearchBackEnd bound = back_end.bind();
    const auto script = std::make_shared<ScriptedMemory>(ScriptedMemory{
        .before = {.resident = 2 * kGiB, .peak_resident = 3 * kGiB, .cgroup_room = 10 * kGiB},
        .after = {.resident = 2 * kGiB, .peak_resident = 6 * kGiB, .cgroup_room = 10 * kGiB},
        // Before the step and before its first wave.
        .reads_before = 2});
    CandidateRuns runs([script] { return (*script)(); });
    // An earlier build measured at 1 GiB: the first wave holds two.
    runs.note_growth({.resident = kGiB, .peak_resident = kGiB}, {.resident = kGiB, .peak_resident = 2 * kGiB});

    auto trial = std::make_shared<const Trial>(Trial{
        .inputs = std::make_shared<const SearchInputs>(SearchInputs{.graph = nullptr,
                                                                    .back_end = &bound,
                                                                    .working = mid::PipelineConfig(16),
                                                                    .cost_model = nullptr,
                                                                    .expansion_cache = nullptr}),
        .candidates = std::make_shared<const std::vector<mid::baseline::Baseline>>(2),
        .mapping = std::nullopt,
        .recipes = exchange::reuse::ExchangeScheduleCache(0),
        .cycles = 1000,
        .attempts = 0});
    const auto found = runs.first_winner(trial, c.first);
    runs.join();
    ASSERT_TRUE(found.has_value()) << c.name << ": " << found.error().message();
    EXPECT_FALSE(found->has_value()) << c.name;
    EXPECT_EQ(back_end.built, c.built) << c.name;

    const auto at_once = runs.builds_at_once();
    ASSERT_TRUE(at_once.has_value()) << c.name;
    EXPECT_EQ(*at_once, c.at_once) << c.name;
  }
}

}  // namespace

}  // namespace package_candidate_runs_test
