/*
 * Picks the road from the arguments; the exchange stress workload wins even when a schedule replay
 * is also requested.
 */
#include "quorvel/roads.hpp"

namespace quorvel {

Road choose_road(const Arguments& arguments) {
  if (arguments.workload == Workload::ExchangeStress) return Road::ExchangeStress;
  if (arguments.replay_exchange_schedule) return Road::ScheduleReplay;
  return Road::GraphWorkload;
}

}  // namespace quorvel
