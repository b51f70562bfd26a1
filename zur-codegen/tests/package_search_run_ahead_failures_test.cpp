// What work the plan search ran ahead threw, when the search itself fails
// meanwhile: the search's error wins, whichever way it leaves; when the
// search goes on instead, what the work threw reaches the caller.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "baseline_smoke_graphs.hpp"
#include "zur-codegen/package/local/optimize.hpp"

namespace package_search_run_ahead_failures_test {

namespace {

using namespace zur_codegen;
using package::PackageBuildError;
using package::local::SearchBackEnd;
using package::local::ValidatedCandidate;
using Mapping = std::optional<std::vector<std::uint16_t>>;
using Validated = std::expected<std::optional<ValidatedCandidate>, PackageBuildError>;

constexpr std::uint16_t kTiles = 64;

const baseline_smoke::Workload& mlp() {
  static const baseline_smoke::Workload workload = baseline_smoke::mlp_smoke(kTiles);
  return workload;
}

Mapping reversed_tiles() {
  std::vector<std::uint16_t> mapping(kTiles);
  for (std::uint16_t i = 0; i < kTiles; ++i) mapping[i] = static_cast<std::uint16_t>(kTiles - 1 - i);
  return mapping;
}

PackageBuildError scripted_failure() { return PackageBuildError::invalid("scripted failure"); }

PackageBuildError does_not_fit() {
  return PackageBuildError::placement(place::PlacementError{place::PlacementError::OutOfMemory{}});
}

PackageBuildError unreadable_cache() {
  return PackageBuildError::io(std::error_code(EIO, std::generic_category()),
                               "read \"/cache/kernels\": Input/output error");
}

Validated cycles(std::uint64_t value) {
  ValidatedCandidate built;
  built.cycles = value;
  return std::optional(std::move(built));
}

// Where the work that throws runs.
enum class Thrower {
  // The tile-mapping attempt, started once the incumbent is placed, beside
  // the rest of its validation, which waits for it to throw.
  AttemptBesideIncumbent,
  // The next step's first candidate, evaluated beside the tile-mapping
  // attempt, which waits for it to throw.
  FirstCandidateBesideAttempt,
};

// A back end whose first validation is the incumbent's, giving `incumbent`;
// the incumbent under a mapping gets `mapped`, validated again without one
// 1,000 cycles, and every candidate loses. The work `thrower` names throws once; what waits for it
// notes whether it did.
struct ScriptedBackEnd {
  ScriptedBackEnd(Thrower throwing, Validated incumbent_gets, Validated mapped_gets)
      : thrower(throwing), incumbent(std::move(incumbent_gets)), mapped(std::move(mapped_gets)) {}

  Thrower thrower;
  Validated incumbent;
  Validated mapped;

  std::mutex mutex;
  std::condition_variable changed;
  int validations = 0;
  bool thrown = false;
  bool met = false;

  // Waits, bounded, until the work has thrown.
  void meet() {
    std::unique_lock lock(mutex);
    met = changed.wait_for(lock, std::chrono::seconds(20), [&] { return thrown; });
  }

  [[noreturn]] void throw_once() {
    {
      const std::lock_guard lock(mutex);
      thrown = true;
    }
    changed.notify_all();
    throw std::runtime_error("work ahead threw");
  }

  SearchBackEnd bind() {
    return SearchBackEnd{
        .validate = [this](const mid::baseline::Baseline&, const mid::PipelineConfig&, const Mapping& mapping,
                           const std::shared_ptr<low::expand::cache::ExpansionCache>&,
                           exchange::reuse::ExchangeScheduleCache&, std::optional<std::uint64_t> beat,
                           package::local::ExpansionHandOver* hand_over, std::stop_token) -> Validated {
          int call = 0;
          {
            const std::lock_guard lock(mutex);
            call = validations++;
          }
          if (call == 0) {
            if (thrower == Thrower::AttemptBesideIncumbent && hand_over != nullptr && hand_over->placed) {
              hand_over->expanded = package::ExpandedProgram{
                  .graph = std::make_shared<const low::graph::TileGraph>(), .footprint = {}, .checkpoints = false};
              hand_over->placed(*hand_over->expanded, low::LowProgram{}, place::Placement{});
              meet();
            }
            return incumbent;
          }
          if (mapping) {
            if (thrower == Thrower::AttemptBesideIncumbent) throw_once();
            meet();
            return mapped;
          }
          // A candidate, given cycles to beat; or the incumbent validated again.
          if (beat && thrower == Thrower::FirstCandidateBesideAttempt) throw_once();
          return beat ? Validated(std::optional<ValidatedCandidate>()) : cycles(1000);
        },
        .propose_mapping = [](const low::LowProgram&, const place::Placement&)
            -> std::expected<Mapping, PackageBuildError> { return reversed_tiles(); }};
  }
};

TEST(LocalPlanSearchRunAheadFailures, TheSearchsErrorWinsOverWhatWorkRunAheadThrew) {
  if (tbb::this_task_arena::max_concurrency() < 2) GTEST_SKIP() << "nothing runs beside the search on one core";
  // How the search ended, as the exit code of the process it ran in.
  enum Ended : int { ReturnedError = 3, Threw = 4, Returned = 5, NotBeside = 6, Other = 7 };
  struct Case {
    std::string name;
    Thrower thrower;
    Validated incumbent;
    Validated mapped;
    Ended ended;
    std::string error;
  };
  const Case cases[] = {
      {"the incumbent fails beside its attempt", Thrower::AttemptBesideIncumbent,
       std::unexpected(scripted_failure()), cycles(1100), ReturnedError, scripted_failure().message()},
      {"the incumbent does not fit, and the search goes on with a leaner one", Thrower::AttemptBesideIncumbent,
       std::unexpected(does_not_fit()), cycles(1100), Threw, ""},
      {"the mapping attempt meets a failure of the machine", Thrower::FirstCandidateBesideAttempt, cycles(1000),
       std::unexpected(unreadable_cache()), ReturnedError, unreadable_cache().message()},
  };
  for (const Case& c : cases) {
    mid::PipelineConfig config = mlp().config;
    config.optimization_steps = 2;
    const auto run = [&] {
      ScriptedBackEnd back_end(c.thrower, c.incumbent, c.mapped);
      Ended ended = Other;
      try {
        const auto result = package::local::optimize(mlp().graph, config, std::nullopt, back_end.bind());
        if (!result) {
          ended = result.error().message() == c.error ? ReturnedError : Other;
        } else {
          ended = Returned;
        }
      } catch (const std::runtime_error& error) {
        ended = std::string(error.what()) == "work ahead threw" ? Threw : Other;
      }
      std::_Exit(back_end.met ? ended : NotBeside);
    };
    // In a process of its own: the search decides from the process's memory
    // readings what runs beside.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(c.ended), "")
        << c.name;
  }
}

}  // namespace

}  // namespace package_search_run_ahead_failures_test
