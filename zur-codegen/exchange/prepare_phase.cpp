/*
 * Turns the logical exchanges of a phase into one flat transfer list in four steps: cut each
 * exchange on its own, join the lists, swap in per-iteration source addresses where a repeat
 * iterates the source, then coalesce. The order matters, since the address step needs the single
 * address that cutting produced, and coalescing must see the final addresses. The first error a
 * step returns ends the preparation.
 */
#include "zur-codegen/exchange/prepare_phase.hpp"

#include <cstdint>
#include <utility>

#include "zur-codegen/exchange/coalesce_pending_transfers.hpp"
#include "zur-codegen/exchange/prepare_transfer.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/log.hpp"
#include "zur-common/parallel.hpp"

namespace zur_codegen::exchange {
namespace {

using E = ExchangeLoweringError;
using Transfers = std::vector<PendingTransfer>;

std::expected<std::vector<Transfers>, E> prepare_exchanges(const low::LowProgram& program,
                                                           const place::Placement& placement,
                                                           const low::graph::ExchangePhase& phase) {
  return zur_common::parallel_map(phase.exchanges.size(), [&](std::size_t index) {
    const low::graph::LogicalExchange& exchange = phase.exchanges[index];
    auto transfers = prepare_transfer(program, placement, exchange);
    // Logged here because the exchange and its index are at hand; the caller receives just the
    // error.
    if (!transfers) {
      ZUR_LOG(Error, "zur_codegen::exchange", "failed to prepare logical exchange transfer",
              zur_common::log::field("phase", phase.id.index), zur_common::log::field("transfer", index),
              zur_common::log::field("provenance", phase.provenance),
              zur_common::log::field("source", exchange.source),
              zur_common::log::field("destinations", exchange.destinations),
              zur_common::log::field("error", transfers.error()));
    }
    return transfers;
  });
}

Transfers concatenate(std::vector<Transfers> lists) {
  Transfers all;
  for (Transfers& list : lists) {
    // Lists are appended in exchange order, each keeping its own inner order, so the result
    // follows the phase's order.
    all.insert(all.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }
  return all;
}

// Gives every transfer from an iterated argument shard its address in each
// iteration's block; the first must be where it already reads.
std::expected<void, E> attach_repeat_source_addresses(Transfers& transfers, const place::Placement& placement,
                                                      const RepeatInputs& repeat_inputs) {
  for (PendingTransfer& transfer : transfers) {
    const auto entry = repeat_inputs.find(low::graph::BlockValueId{transfer.source_shard});
    // A source that no repeat iterates keeps the single address from `prepare_transfer`.
    if (entry == repeat_inputs.end()) continue;
    std::vector<std::uint32_t> addresses;
    addresses.reserve(entry->second.size());
    for (const low::graph::BlockValueId block : entry->second) {
      const auto base = placement.addresses.find(block);
      if (base == placement.addresses.end()) return std::unexpected(E::unplaced_shard());
      // The offset within the shard is the same in each iteration and only the block's base moves:
      // blocks at 0x1000 and 0x1400 with offset 8 give 0x1008 and 0x1408.
      const auto address = zur_common::checked_add(base->second, transfer.source_offset);
      if (!address) return std::unexpected(E::overflow());
      addresses.push_back(*address);
    }
    // The emptiness test comes first because it guards `front()`; a source mapped to no blocks is
    // refused with the same error as a mismatch.
    if (addresses.empty() || addresses.front() != transfer.source_addresses.front()) {
      return std::unexpected(
          E::incompatible_repeat_rows("argument address differs from its first sequence member"));
    }
    // Replaced only after the check above, which still needs the original address.
    transfer.source_addresses = std::move(addresses);
  }
  return {};
}

}  // namespace

std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> prepare_phase(
    const low::LowProgram& program, const place::Placement& placement, const low::graph::ExchangePhase& phase,
    const RepeatInputs& repeat_inputs) {
  auto lists = prepare_exchanges(program, placement, phase);
  if (!lists) return std::unexpected(std::move(lists).error());
  Transfers transfers = concatenate(std::move(*lists));
  if (!repeat_inputs.empty()) {
    if (auto attached = attach_repeat_source_addresses(transfers, placement, repeat_inputs); !attached) {
      return std::unexpected(std::move(attached).error());
    }
  }
  // `prepare_transfer` already ran this with one source address per transfer; the step above may
  // have replaced that list, so it runs again before coalescing.
  for (PendingTransfer& transfer : transfers) transfer.refresh_source_elements();
  return coalesce_pending_transfers(std::move(transfers));
}

}  // namespace zur_codegen::exchange
