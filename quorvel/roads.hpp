// The three ways a run continues after start-up and the option checks: the
// exchange-stress road, the replay of one phase of a saved exchange schedule,
// and the road of the graph workloads (configure, build or reuse, load, run).
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>

#include "quorvel/arguments.hpp"
#include "quorvel/startup_values.hpp"
#include "zur-common/error.hpp"

namespace quorvel {

enum class Road : std::uint8_t { ExchangeStress, ScheduleReplay, GraphWorkload };

// First match: the "exchange-stress" workload, then "--replay-exchange-schedule",
// then the graph road.
Road choose_road(const Arguments& arguments);

// A road reports on the two streams and returns the run's error chain, if any.
using RoadFunction = std::expected<void, zur_common::Error> (*)(const Arguments& arguments,
                                                                const StartupValues& values, std::ostream& out,
                                                                std::ostream& err);

std::expected<void, zur_common::Error> run_exchange_stress_road(const Arguments& arguments,
                                                                const StartupValues& values, std::ostream& out,
                                                                std::ostream& err);
std::expected<void, zur_common::Error> run_schedule_replay_road(const Arguments& arguments,
                                                                const StartupValues& values, std::ostream& out,
                                                                std::ostream& err);
std::expected<void, zur_common::Error> run_graph_workload_road(const Arguments& arguments,
                                                               const StartupValues& values, std::ostream& out,
                                                               std::ostream& err);

// The road each `Road` value hands over to; tests put recording ones in.
struct Roads {
  RoadFunction exchange_stress = run_exchange_stress_road;
  RoadFunction schedule_replay = run_schedule_replay_road;
  RoadFunction graph_workload = run_graph_workload_road;
};

}  // namespace quorvel
