/*
 * Copies a phase's pending transfers field by field into the snapshot types. List positions are
 * kept, so transfer i of the problem is transfer i of the input, and indices into one list hold
 * for the other.
 */
#include "zur-codegen/exchange/schedule_problem.hpp"

#include <utility>

namespace zur_codegen::exchange {

ExchangeScheduleProblem schedule_problem(low::graph::ExchangePhaseId phase,
                                         std::span<const PendingTransfer> transfers) {
  ExchangeScheduleProblem problem;
  problem.phase = phase.index;
  problem.transfers.reserve(transfers.size());
  for (const PendingTransfer& pending : transfers) {
    ExchangeScheduleTransfer transfer;
    transfer.source = pending.source_tile;
    transfer.source_addresses = pending.source_addresses;
    transfer.destinations.reserve(pending.destinations.size());
    for (const TransferDestination& destination : pending.destinations) {
      transfer.destinations.push_back(ExchangeScheduleDestination{destination.tile, destination.address});
    }
    transfer.words = pending.words;
    transfer.width = pending.width;
    // `transfer` is built anew in each round, so moving it hands over its address and destination
    // lists without a second copy.
    problem.transfers.push_back(std::move(transfer));
  }
  return problem;
}

}  // namespace zur_codegen::exchange
