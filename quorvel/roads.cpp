#include "quorvel/roads.hpp"

namespace quorvel {
namespace {

std::expected<void, zur_common::Error> not_built(const char* road) {
  return std::unexpected(zur_common::Error::msg(std::string("the ") + road + " road is not built yet"));
}

}  // namespace

Road choose_road(const Arguments& arguments) {
  if (arguments.workload == Workload::ExchangeStress) return Road::ExchangeStress;
  if (arguments.replay_exchange_schedule) return Road::ScheduleReplay;
  return Road::GraphWorkload;
}

// The roads themselves arrive with the package build, the device road and the
// exchange-stress packages; until then each one refuses the run.
std::expected<void, zur_common::Error> run_exchange_stress_road(const Arguments&, const StartupValues&,
                                                                std::ostream&, std::ostream&) {
  return not_built("exchange-stress");
}

std::expected<void, zur_common::Error> run_schedule_replay_road(const Arguments&, const StartupValues&,
                                                                std::ostream&, std::ostream&) {
  return not_built("schedule-replay");
}

std::expected<void, zur_common::Error> run_graph_workload_road(const Arguments&, const StartupValues&,
                                                               std::ostream&, std::ostream&) {
  return not_built("graph workload");
}

}  // namespace quorvel
