// Shaped transfers for the phase builder tests: a plan kept at a fixed
// address together with its prepared timing, which refers to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "zur-exchange/phase_program_builder.hpp"
#include "zur-exchange/row_patching.hpp"
#include "zur-exchange/topology.hpp"

namespace builder_test {

using namespace zur_exchange;

// Moving a Shaped hands over the pointer and leaves the plan where it is on the heap, so the
// prepared timing stays valid when a Shaped is returned by value. The plan is declared first and
// is therefore destroyed after the timing that refers to it.
struct Shaped {
  std::unique_ptr<MulticastPlan> plan;
  PreparedTransfer prepared;
  std::vector<std::uint16_t> receivers;
  // Empty unless the transfer comes from paired().
  std::vector<std::uint16_t> companions;
  std::uint16_t sender = 0;
  std::uint32_t words = 0;
};

// The order matters: the plan reaches its final place, then gets its source address, and only then
// is prepared. Preparing it before the move would tie the timing to the parameter, which ends with
// the call.
inline std::optional<Shaped> prepared_of(MulticastPlan plan, std::uint16_t sender,
                                         std::vector<std::uint16_t> receivers, std::uint32_t words) {
  Shaped out;
  out.plan = std::make_unique<MulticastPlan>(std::move(plan));
  // 0x60000 is a multiple of 8, so it suits both the 4-byte and the 8-byte source unit.
  if (!patch_sender_address(out.plan->sender, 0x60000)) return std::nullopt;
  auto prepared = out.plan->prepare();
  if (!prepared) return std::nullopt;
  out.prepared = std::move(*prepared);
  out.receivers = std::move(receivers);
  out.sender = sender;
  out.words = words;
  return out;
}

inline std::optional<Shaped> point_to_point(const Topology& topology, std::uint16_t sender, std::uint16_t receiver,
                                            std::uint32_t words) {
  auto p2p = topology.point_to_point(sender, receiver, words);
  if (!p2p) return std::nullopt;
  // The receiver row is incomplete until it names the sender by physical id, while the rest of the
  // helper works with the ids the topology takes.
  auto row = finalize_point_receiver(p2p->receiver, *topology.physical(sender));
  if (!row) return std::nullopt;
  return prepared_of(MulticastPlan{{*row}, p2p->sender}, sender, {receiver}, words);
}

inline std::optional<Shaped> multicast(const Topology& topology, std::uint16_t sender,
                                       std::vector<std::uint16_t> receivers, std::uint32_t words) {
  auto plan = topology.multicast(sender, receivers, words, 0);
  if (!plan) return std::nullopt;
  // The receivers are moved only now, after the topology has read them to build the plan.
  return prepared_of(std::move(*plan), sender, std::move(receivers), words);
}

// A paired 64-bit transfer; its companion is the source's pair partner.
inline std::optional<Shaped> paired(const Topology& topology, std::uint16_t sender,
                                    std::vector<std::uint16_t> receivers, std::uint32_t words) {
  auto plan = topology.paired_multicast(sender, receivers, words);
  if (!plan) return std::nullopt;
  auto partner = topology.paired_logical(sender);
  if (!partner) return std::nullopt;
  auto out = prepared_of(std::move(*plan), sender, std::move(receivers), words);
  // Set afterwards because prepared_of knows nothing of companions; a failed result is passed on
  // as it is.
  if (out) out->companions = {*partner};
  return out;
}

inline std::expected<std::uint32_t, ExchangeError> earliest(PhaseProgramBuilder& b, const Shaped& t,
                                                            std::uint32_t minimum = 0) {
  return b.earliest_transfer_offset(t.sender, t.companions, t.receivers, t.prepared, t.words, minimum);
}

// Takes the builder as const, unlike earliest(), so this query also works on a builder the test
// may not modify.
inline std::expected<std::uint32_t, ExchangeError> earliest_deferred(const PhaseProgramBuilder& b, const Shaped& t,
                                                                     std::uint32_t minimum = 0) {
  return b.earliest_transfer_offset_deferred(t.sender, t.companions, t.receivers, t.prepared, t.words, minimum);
}

inline std::expected<PhaseTransferTiming, ExchangeError> append(PhaseProgramBuilder& b, const Shaped& t,
                                                                std::uint32_t offset) {
  // Here the offset comes before the word count, while the earliest queries take the word count
  // before the minimum. Both are plain integers, so swapped arguments would still compile.
  return b.append_transfer_at(t.sender, t.companions, t.receivers, t.prepared, offset, t.words);
}

// The offset at which the transfer's payload starts at cycle `start`.
inline std::uint32_t offset_for_payload_start(const Shaped& t, std::uint32_t start) {
  // A payload that begins 4 cycles into its row and should start at cycle 100 needs offset 96. The
  // start must not be less than send_start, or the unsigned difference wraps.
  return start - t.prepared.sender.send_start;
}

}  // namespace builder_test
