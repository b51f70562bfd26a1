#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "baseline_smoke_graphs.hpp"
#include "zur-codegen/package/local/optimize.hpp"

namespace package_search_machine_failure_test {

using namespace zur_codegen;
using mid::baseline::Recipe;
using package::PackageBuildError;
using package::local::SearchBackEnd;
using package::local::ValidatedCandidate;
using Mapping = std::optional<std::vector<std::uint16_t>>;
// A validation's cycles, or its failure.
using Outcome = std::expected<std::uint64_t, PackageBuildError>;

constexpr std::uint64_t kIncumbentCycles = 1000;

constexpr std::uint16_t kTiles = 16;

// GEMMs of a host input [1, T, 64] by parameters [1, 64, w T] of three
// widths, each result an output: each has plans its planner passed over
// that promise to be faster, so the first step offers several candidates.
const baseline_smoke::Workload& gemms() {
  static const baseline_smoke::Workload workload = [] {
    baseline_smoke::Workload w{.graph = {}, .config = mid::PipelineConfig(kTiles)};
    std::vector<graph::ValueId> outputs;
    for (const std::uint32_t width : {192u, 320u, 448u}) {
      const std::string suffix = "." + std::to_string(width);
      const auto left = *w.graph.host_input("left" + suffix, graph::TensorShape{1, kTiles, 64});
      const auto right = *w.graph.parameter("right" + suffix, graph::TensorShape{1, 64, width * kTiles});
      w.config =
          std::move(w.config)
              .with_input(left, baseline_smoke::f16_format(mid::layout::Layout::amp_left(64, kTiles)))
              .with_input(right, baseline_smoke::f16_format(mid::layout::Layout::block_major_matrix(64, kTiles)));
      outputs.push_back(*w.graph.gemm(left, right));
    }
    (void)w.graph.set_outputs(outputs);
    return w;
  }();
  return workload;
}

// A back end whose first validation is the incumbent's, at 1,000 cycles; the
// incumbent under a tile mapping gets `mapped`, every candidate `candidate`
// of its recipe. It proposes `proposal` when given.
struct ScriptedBackEnd {
  explicit ScriptedBackEnd(std::function<Outcome(const Recipe&)> candidates_get, Outcome mapped_gets = 1100,
                           std::optional<std::expected<Mapping, PackageBuildError>> proposed = std::nullopt)
      : candidate(std::move(candidates_get)), mapped(std::move(mapped_gets)), proposal(std::move(proposed)) {}

  std::function<Outcome(const Recipe&)> candidate;
  Outcome mapped;
  std::optional<std::expected<Mapping, PackageBuildError>> proposal;
  std::mutex mutex;
  std::optional<Recipe> incumbent;
  // The candidates' recipes in the order their validations began.
  std::vector<Recipe> candidates;

  SearchBackEnd bind() {
    return SearchBackEnd{
        .validate = [this](const mid::baseline::Baseline& baseline, const mid::PipelineConfig&, const Mapping& mapping,
                           const std::shared_ptr<low::expand::cache::ExpansionCache>&,
                           exchange::reuse::ExchangeScheduleCache& recipes, std::optional<std::uint64_t>,
                           package::local::ExpansionHandOver*, std::stop_token)
            -> std::expected<std::optional<ValidatedCandidate>, PackageBuildError> {
          Outcome outcome = kIncumbentCycles;
          {
            std::lock_guard lock(mutex);
            if (!incumbent) {
              incumbent = baseline.recipe;
            } else if (mapping && baseline.recipe == *incumbent) {
              outcome = mapped;
            } else {
              candidates.push_back(baseline.recipe);
              outcome = candidate(baseline.recipe);
            }
          }
          if (!outcome) return std::unexpected(std::move(outcome.error()));
          ValidatedCandidate built;
          built.cycles = *outcome;
          built.plan.schedule_recipes = recipes;
          return std::optional(std::move(built));
        },
        .propose_mapping = [this](const low::LowProgram&, const place::Placement&)
            -> std::expected<Mapping, PackageBuildError> { return proposal.value_or(Mapping{}); }};
  }
};

std::expected<package::local::SearchResult, PackageBuildError> search(ScriptedBackEnd& back_end, std::uint64_t steps) {
  mid::PipelineConfig config = gemms().config;
  config.optimization_steps = steps;
  return package::local::optimize(gemms().graph, config, std::nullopt, back_end.bind());
}

// The first step's candidates in the order the search builds them, found by
// letting every one of them lose.
const std::vector<Recipe>& ranked() {
  static const std::vector<Recipe> order = [] {
    ScriptedBackEnd back_end([](const Recipe&) -> Outcome { return 1100; });
    EXPECT_TRUE(search(back_end, 1000).has_value());
    return back_end.candidates;
  }();
  return order;
}

Mapping reversed_tiles() {
  std::vector<std::uint16_t> mapping(kTiles);
  for (std::uint16_t i = 0; i < kTiles; ++i) mapping[i] = static_cast<std::uint16_t>(kTiles - 1 - i);
  return mapping;
}

const PackageBuildError& refused() {
  static const PackageBuildError error = zur_elf::ElfError::entry(
      "/cache/kernels/5e1f", zur_elf::ElfError::io(std::error_code(EAGAIN, std::generic_category())));
  return error;
}

const PackageBuildError& killed() {
  static const PackageBuildError error = zur_elf::ElfError::tool("zurcc exited with signal: 9 (SIGKILL)");
  return error;
}

const PackageBuildError& unreadable_cache() {
  static const PackageBuildError error =
      PackageBuildError::io(std::error_code(EIO, std::generic_category()), "read \"/cache/kernels\": Input/output error");
  return error;
}

const PackageBuildError& does_not_fit() {
  static const PackageBuildError error =
      PackageBuildError::placement(place::PlacementError{place::PlacementError::OutOfMemory{}});
  return error;
}

// Candidate `rank` of the first step gets `first`, every other candidate `rest`.
std::function<Outcome(const Recipe&)> by_rank(std::size_t rank, Outcome first, Outcome rest) {
  return [rank, first = std::move(first), rest = std::move(rest)](const Recipe& recipe) {
    return rank < ranked().size() && recipe == ranked()[rank] ? first : rest;
  };
}

// A failure of the machine building the candidates (a tool the system would
// not start or killed, a cache it could not read) ends the search with that
// failure wherever the search meets it first in its order: in a step's
// candidates, the tile-mapping attempt or its proposal, or the next step's
// first candidate evaluated beside that attempt. Only a candidate's own
// failure makes it lose to the incumbent.
TEST(LocalPlanSearchMachineFailure, EndsTheSearchWhereACandidatesOwnFailureLoses) {
  ASSERT_GE(ranked().size(), 2u) << "the order of two candidates is what the table checks";
  const Outcome lose = 1100;
  struct Case {
    std::string name;
    std::uint64_t steps;
    std::function<Outcome(const Recipe&)> candidate;
    Outcome mapped;
    std::optional<std::expected<Mapping, PackageBuildError>> proposal;
    // The search's failure, or the cycles of its result.
    std::expected<std::uint64_t, PackageBuildError> expected;
  };
  const Case cases[] = {
      {"tool refused", 1, by_rank(0, std::unexpected(refused()), lose), lose, std::nullopt,
       std::unexpected(refused())},
      {"tool killed", 1, by_rank(0, std::unexpected(killed()), lose), lose, std::nullopt, std::unexpected(killed())},
      {"cache unreadable after a candidate that does not fit", 2,
       by_rank(0, std::unexpected(does_not_fit()), std::unexpected(unreadable_cache())), lose, std::nullopt,
       std::unexpected(unreadable_cache())},
      {"candidate does not fit", 2, by_rank(0, std::unexpected(does_not_fit()), lose), lose, std::nullopt,
       kIncumbentCycles},
      {"failure after the winner", 2,
       [&](const Recipe& recipe) -> Outcome {
         if (recipe == ranked()[0]) return 900;
         if (recipe == ranked()[1]) return std::unexpected(refused());
         return lose;
       },
       lose, std::nullopt, 900},
      {"mapping attempt refused", 1, by_rank(0, lose, lose), std::unexpected(refused()),
       Mapping(reversed_tiles()), std::unexpected(refused())},
      {"mapping proposal refused", 1, by_rank(0, lose, lose), lose, std::unexpected(unreadable_cache()),
       std::unexpected(unreadable_cache())},
      {"mapping does not fit", 1, by_rank(0, lose, lose), std::unexpected(does_not_fit()),
       Mapping(reversed_tiles()), kIncumbentCycles},
      {"first candidate beside the mapping attempt refused", 2, by_rank(0, std::unexpected(refused()), lose), lose,
       Mapping(reversed_tiles()), std::unexpected(refused())},
  };
  for (const Case& c : cases) {
    ScriptedBackEnd back_end(c.candidate, c.mapped, c.proposal);
    const auto result = search(back_end, c.steps);
    if (!c.expected) {
      EXPECT_FALSE(result.has_value()) << c.name;
      if (!result) {
        EXPECT_EQ(result.error(), c.expected.error()) << c.name << ": " << result.error().message();
      }
      continue;
    }
    EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    if (result) {
      EXPECT_EQ(result->estimated_cycles, *c.expected) << c.name;
    }
  }
}

}  // namespace package_search_machine_failure_test
