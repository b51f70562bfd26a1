// Patching and analysis of the fields of plan rows that are only known after
// placement or must be ignored when rows are compared: a send's source
// address, the sender a point-to-point receiver listens to, the send control
// of a paired send, and receive-pointer addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "zur-exchange/exchange_error.hpp"
#include "zur-exchange/nine_word_row.hpp"
#include "zur-exchange/transfer_shapes.hpp"

namespace zur_exchange {

// One outgoing message of an encoded row: (word index, byte offset from the
// message's source address) of its SEND, then of every re-addressing SENDPICP.
using AddressGroup = std::vector<std::pair<std::size_t, std::uint32_t>>;

// Writes the byte address into the row's first SEND, in the 4- or 8-byte unit
// its send control selects. The row is unchanged on failure.
std::expected<void, ExchangeError> patch_sender_address(NineWordRow& row, std::uint32_t address);

// The receiver row with `value` (the sending tile's physical id) in the low
// 13 bits of the word at the patch index.
std::expected<NineWordRow, ExchangeError> finalize_point_receiver(const PointReceiver& receiver,
                                                                  std::uint16_t value);

// Sets the send control (1..=7) of every send word of the row.
std::expected<void, ExchangeError> set_sender_control(NineWordRow& row, std::uint8_t control);

// The words with every source operand and receive-pointer address cleared,
// so that rows compare equal whatever their placement.
std::vector<std::uint32_t> normalized_exchange_address_words(std::span<const std::uint32_t> words);

// One group per outgoing message of an encoded row.
std::expected<std::vector<AddressGroup>, ExchangeError> sender_address_instruction_groups(
    std::span<const std::uint32_t> words);

}  // namespace zur_exchange
