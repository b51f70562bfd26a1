/*
 * Reshapes the topology's point-to-point plan into a multicast plan with a single receiver,
 * handing the first error back unchanged.
 */
#include "quorvel/exchange_stress/point_plan.hpp"

#include "zur-exchange/row_patching.hpp"

namespace quorvel::exchange_stress {

std::expected<zur_exchange::MulticastPlan, zur_exchange::ExchangeError> point_plan(
    const zur_exchange::Topology& topology, std::uint16_t source, std::uint16_t destination, std::uint32_t words) {
  auto plan = topology.point_to_point(source, destination, words);
  if (!plan) return std::unexpected(plan.error());
  const auto physical = topology.physical(source);
  if (!physical) return std::unexpected(zur_exchange::ExchangeError::tile(source));
  // Finalizing takes the physical id rather than the logical one, so the lookup above has to
  // succeed first. The sender row is passed on as planned.
  auto receiver = zur_exchange::finalize_point_receiver(plan->receiver, *physical);
  if (!receiver) return std::unexpected(receiver.error());
  return zur_exchange::MulticastPlan{.receivers = {*receiver}, .sender = plan->sender};
}

}  // namespace quorvel::exchange_stress
