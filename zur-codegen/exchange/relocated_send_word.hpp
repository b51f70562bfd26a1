// A send word re-addressed for another source byte address: how a repeat
// iteration, or an outgoing base, changes a SEND or an address-carrying
// SENDPICP of an encoded row. Only the 18-bit scaled address field (bits 3
// to 20) changes; every other bit of the word is kept.
#pragma once

#include <cstdint>
#include <expected>

#include "zur-exchange/exchange_error.hpp"

namespace zur_codegen::exchange {

// The address error of `address` when the word carries no source address,
// or when the address is not a whole number of the word's units (8 bytes
// when bit 2 is set, else 4) or needs more than 18 bits in them.
std::expected<std::uint32_t, zur_exchange::ExchangeError> relocated_send_word(std::uint32_t word,
                                                                              std::uint32_t address);

}  // namespace zur_codegen::exchange
