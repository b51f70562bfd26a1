// Progress of a phase's placements: inside a phase's scope, a placement
// reports "placing exchange schedule" with the phase, the transfers placed
// and the schedule's transfers once its interval is over, looking at the
// clock every 64th placement; outside any scope, or before the interval is
// over, nothing is logged. A task that enters a captured scope reports for
// that phase. The placement loops inside a scope whose lowering was asked to
// stop give up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <numeric>
#include <stop_token>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zur-codegen/exchange/greedy_schedule.hpp"
#include "zur-codegen/exchange/materialize_schedule_order.hpp"
#include "zur-codegen/exchange/placement_progress.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"
#include "zur-codegen/tests/exchange_schedule_test_support.hpp"

namespace exchange_placement_progress_test {

namespace {

using namespace zur_codegen::exchange;
using namespace std::chrono_literals;

std::string progress_event(std::uint32_t phase, std::size_t placed, std::size_t transfers) {
  return "INFO zur_codegen::exchange: placing exchange schedule phase=" + std::to_string(phase) +
         " placed=" + std::to_string(placed) + " transfers=" + std::to_string(transfers);
}

TEST(ExchangePlacementProgress, ReportsWhenDueInsideAPhase) {
  struct Case {
    const char* name;
    bool scoped;
    std::chrono::steady_clock::duration interval;
    std::size_t placed;
    bool reported;
  };
  const Case cases[] = {
      {"due, 64th placement", true, 0ns, 64, true},
      {"due, 128th placement", true, 0ns, 128, true},
      {"due, between looks", true, 0ns, 65, false},
      {"not yet due", true, 1h, 64, false},
      {"outside any phase", false, 0ns, 64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto events = schedule_test::events_of("info", [&] {
      if (!c.scoped) {
        note_placement(c.placed, 500);
        return;
      }
      const PlacementProgress progress(9, c.interval);
      note_placement(c.placed, 500);
    });
    if (!c.reported) {
      EXPECT_TRUE(events.empty()) << events.front();
      continue;
    }
    EXPECT_EQ(events, std::vector<std::string>{progress_event(9, c.placed, 500)});
  }
}

TEST(ExchangePlacementProgress, InnermostScopeReportsAndTasksReportForTheScopeTheyEnter) {
  const auto events = schedule_test::events_of("info", [] {
    const PlacementProgress progress(3, 1h);
    const PlacementProgress inner(4, 0ns);
    note_placement(64, 100);
    std::thread task([captured = PlacementProgress::current()] {
      note_placement(64, 7);
      const PlacementProgress entered(captured);
      note_placement(64, 7);
    });
    task.join();
    // A left scope restores the one it was opened in.
    {
      const PlacementProgress other(5, 0ns);
    }
    note_placement(128, 100);
  });
  EXPECT_EQ(events, (std::vector<std::string>{progress_event(4, 64, 100), progress_event(4, 64, 7),
                                               progress_event(4, 128, 100)}));
}

// 130 point-to-point transfers among 8 tiles, each tile sending to the
// others in turn.
std::vector<PendingTransfer> eight_tile_transfers() {
  std::vector<PendingTransfer> transfers;
  for (std::uint16_t i = 0; i < 130; ++i) {
    const auto source = static_cast<std::uint16_t>(i % 8);
    const auto destination = static_cast<std::uint16_t>((source + 1 + (i / 8) % 7) % 8);
    transfers.push_back(schedule_test::transfer(source, 0x60000 + 0x200 * (i / 8),
                                                {{destination, 0x90000 + 0x200u * i}}, 16));
  }
  return transfers;
}

// A greedy schedule placed inside a due phase reports after every 64th
// placement, with the phase's transfer count.
TEST(ExchangePlacementProgress, GreedyPlacementsReport) {
  const std::vector<PendingTransfer> transfers = eight_tile_transfers();
  const SchedulingProblem problem(transfers, 8);
  const auto lists = schedule_test::receive_lists(transfers, 8);
  const auto topology = schedule_test::topology_of(8);
  const auto events = schedule_test::events_of("info", [&] {
    const PlacementProgress progress(11, 0ns);
    const auto schedule =
        materialize_greedy_schedule_impl(topology, problem, lists.bases, lists.counts, 0, false);
    ASSERT_TRUE(schedule) << schedule.error().message();
  });
  EXPECT_EQ(events, (std::vector<std::string>{progress_event(11, 64, 130), progress_event(11, 128, 130)}));
}

// Greedy and fixed-order placement inside a phase scope, on this thread or
// on a task that entered the scope: once the lowering that opened it is
// asked to stop, both give up with "placement stopped" instead of placing
// the whole phase; without the request they place it.
TEST(ExchangePlacementProgress, PlacementsGiveUpWhenTheScopesLoweringIsAskedToStop) {
  const std::vector<PendingTransfer> transfers = eight_tile_transfers();
  const SchedulingProblem problem(transfers, 8);
  const auto lists = schedule_test::receive_lists(transfers, 8);
  const auto topology = schedule_test::topology_of(8);
  std::vector<std::size_t> order(transfers.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto place = [&](bool greedy) -> std::expected<MaterializedSchedule, ExchangeLoweringError> {
    if (greedy) return materialize_greedy_schedule_impl(topology, problem, lists.bases, lists.counts, 0, false);
    return materialize_schedule_order(topology, problem, lists.bases, lists.counts, order, false);
  };
  for (const bool greedy : {true, false}) {
    for (const bool on_task : {false, true}) {
      for (const bool requested : {false, true}) {
        SCOPED_TRACE(std::string(greedy ? "greedy" : "fixed order") + (on_task ? ", on a task" : "") +
                     (requested ? ", asked to stop" : ""));
        std::stop_source stop;
        if (requested) stop.request_stop();
        std::optional<std::expected<MaterializedSchedule, ExchangeLoweringError>> placed;
        const PlacementProgress progress(2, stop.get_token());
        if (on_task) {
          std::thread task([&, captured = PlacementProgress::current()] {
            const PlacementProgress entered(captured);
            placed = place(greedy);
          });
          task.join();
        } else {
          placed = place(greedy);
        }
        if (requested) {
          ASSERT_FALSE(placed->has_value());
          EXPECT_EQ(placed->error(), ExchangeLoweringError::stopped());
        } else {
          ASSERT_TRUE(placed->has_value()) << placed->error().message();
          EXPECT_EQ((*placed)->order.size(), transfers.size());
        }
      }
    }
  }
}

}  // namespace

}  // namespace exchange_placement_progress_test
