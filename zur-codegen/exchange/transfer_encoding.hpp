// One prepared transfer encoded for the phase builder, before it is placed
// in time: its plan (point-to-point, multicast or paired multicast) with the
// source and receive addresses patched in, the plan's prepared timing, the
// receivers and companions the builder is told, and the item count.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-exchange/nine_word_row.hpp"
#include "zur-exchange/topology.hpp"
#include "zur-exchange/transfer_shapes.hpp"

namespace zur_codegen::exchange {

struct EncodedTransfer {
  // Kept on the heap: `prepared` points into it, so the record may move.
  std::unique_ptr<zur_exchange::MulticastPlan> plan;
  zur_exchange::PreparedTransfer prepared;
  // The destination tiles in destination order.
  std::vector<std::uint16_t> receivers;
  // The source's pair partner for Paired64, else empty.
  std::vector<std::uint16_t> companions;
  // Words, halved for Paired64.
  std::uint32_t items = 0;
  bool point_to_point = false;
};

// Point-to-point only for a Word32 transfer whose single destination tile
// receives nothing else and has this destination's address as its receive
// base; otherwise a multicast (paired for Paired64). Errors of the encoder
// and of the address patches are wrapped as `Exchange`.
std::expected<EncodedTransfer, ExchangeLoweringError> encode_transfer(const zur_exchange::Topology& topology,
                                                                      const PendingTransfer& transfer,
                                                                      std::span<const std::uint32_t> receive_bases,
                                                                      std::span<const std::uint64_t> receive_counts);

// Writes the receive byte address into the first receive-pointer field of a
// multicast receiver row: a one-word pointer control, or the second word of
// a two-word instruction. The address must be 4-byte aligned and at most
// 0xFFFFC; a row without such a field is refused with the address.
std::expected<void, zur_exchange::ExchangeError> patch_receive_address(zur_exchange::NineWordRow& row,
                                                                       std::uint32_t address);

}  // namespace zur_codegen::exchange
