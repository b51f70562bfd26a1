/*
 * Encodes one pending transfer as a sender, its receiver rows and their prepared form.
 * encode_transfer() first fills in the receivers, the item count and the point-to-point choice,
 * because plan_of() reads them to pick the kind of plan. The real addresses are then patched into
 * the planned rows, and preparation comes last so that it works on the patched words. Errors from
 * the exchange layer are wrapped on the way out.
 */
#include "zur-codegen/exchange/transfer_encoding.hpp"

#include <algorithm>
#include <utility>

#include "zur-exchange/row_patching.hpp"

namespace zur_codegen::exchange {

namespace {

using zur_exchange::ExchangeError;
using zur_exchange::MulticastPlan;

std::unexpected<ExchangeLoweringError> wrap(const ExchangeError& error) {
  return std::unexpected(ExchangeLoweringError::exchange(error));
}

// The short form applies only when a single destination tile has this as its one counted receive,
// landing exactly on its receive base; the receiver row then gets no address patch. Both spans are
// indexed by tile number.
bool is_point_to_point(const PendingTransfer& t, std::span<const std::uint32_t> receive_bases,
                       std::span<const std::uint64_t> receive_counts) {
  if (t.width != ExchangeItemWidth::Word32 || t.destinations.size() != 1) return false;
  const TransferDestination& d = t.destinations[0];
  return receive_counts[d.tile] == 1 && receive_bases[d.tile] == d.address;
}

std::expected<MulticastPlan, ExchangeLoweringError> plan_of(const zur_exchange::Topology& topology,
                                                            const PendingTransfer& t, EncodedTransfer& out) {
  if (t.width == ExchangeItemWidth::Paired64) {
    const auto partner = topology.paired_logical(t.source_tile);
    if (!partner) return wrap(partner.error());
    out.companions = {*partner};
    auto plan = topology.paired_multicast(t.source_tile, out.receivers, out.items);
    if (!plan) return wrap(plan.error());
    return std::move(*plan);
  }
  if (out.point_to_point) {
    const auto p2p = topology.point_to_point(t.source_tile, out.receivers[0], t.words);
    if (!p2p) return wrap(p2p.error());
    const auto physical = topology.physical(t.source_tile);
    if (!physical) return wrap(ExchangeError::tile(t.source_tile));
    const auto row = zur_exchange::finalize_point_receiver(p2p->receiver, *physical);
    if (!row) return wrap(row.error());
    // Wrapped as a plan with one receiver, so the caller handles it like a multicast.
    return MulticastPlan{{*row}, p2p->sender};
  }
  auto plan = topology.multicast(t.source_tile, out.receivers, out.items, 0);
  if (!plan) return wrap(plan.error());
  return std::move(*plan);
}

}  // namespace

std::expected<void, ExchangeError> patch_receive_address(zur_exchange::NineWordRow& row, std::uint32_t address) {
  // The limit is what the 18-bit word address can hold: 0xFFFFC / 4 = 0x3FFFF.
  if (address % 4 != 0 || address > 0xFFFFC) return std::unexpected(ExchangeError::address(address));
  const std::uint32_t field = address / 4;
  for (std::size_t i = 0; i < row.size(); ++i) {
    const std::uint32_t word = row[i];
    if (word < 0xF0000000) {
      if ((word & 0xFC040000) != 0x60000000) continue;
      // Keeps the upper bits and replaces the address: 0x60000000 with address 0x50000 becomes
      // 0x60014000. Only the first matching word of the row is changed.
      row[i] = (word & 0x63F80000) | field;
      return {};
    }
    if ((word & 0x08000000) != 0) {
      ++i;  // a two-word instruction without a receive address
      continue;
    }
    // The address sits in the following word, so an instruction in the last slot has nowhere to
    // carry it.
    if (i + 1 == row.size()) return std::unexpected(ExchangeError::schedule("truncated SENDPICP payload"));
    // The upper 14 bits of the payload are kept.
    row[i + 1] = (row[i + 1] & 0xFFFC0000) | field;
    return {};
  }
  return std::unexpected(ExchangeError::address(address));
}

std::expected<EncodedTransfer, ExchangeLoweringError> encode_transfer(const zur_exchange::Topology& topology,
                                                                      const PendingTransfer& t,
                                                                      std::span<const std::uint32_t> receive_bases,
                                                                      std::span<const std::uint64_t> receive_counts) {
  EncodedTransfer out;
  out.receivers.reserve(t.destinations.size());
  for (const TransferDestination& d : t.destinations) out.receivers.push_back(d.tile);
  if (t.width == ExchangeItemWidth::Paired64 && t.words % 2 != 0) {
    return std::unexpected(ExchangeLoweringError::unaligned_payload());
  }
  // Paired items carry two words each, so 6 words make 3 items; odd counts were rejected above.
  out.items = t.width == ExchangeItemWidth::Paired64 ? t.words / 2 : t.words;
  out.point_to_point = is_point_to_point(t, receive_bases, receive_counts);

  auto plan = plan_of(topology, t, out);
  if (!plan) return std::unexpected(plan.error());
  out.plan = std::make_unique<MulticastPlan>(std::move(*plan));
  // Writes only the first source address, so the list must not be empty and later iterations are
  // not covered here.
  if (auto ok = zur_exchange::patch_sender_address(out.plan->sender, t.source_addresses.front()); !ok) {
    return wrap(ok.error());
  }
  if (!out.point_to_point) {
    // Receivers were listed in destination order, so row i takes the address of destination i; the
    // minimum keeps the index inside both lists.
    const std::size_t n = std::min(t.destinations.size(), out.plan->receivers.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (auto ok = patch_receive_address(out.plan->receivers[i], t.destinations[i].address); !ok) {
        return wrap(ok.error());
      }
    }
  }
  auto prepared = out.plan->prepare();
  if (!prepared) return wrap(prepared.error());
  out.prepared = std::move(*prepared);
  return out;
}

}  // namespace zur_codegen::exchange
