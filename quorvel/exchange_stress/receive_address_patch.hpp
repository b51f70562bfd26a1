// Points an encoded receive row at its destination buffer: the row's one
// receive-pointer field, in an incoming-control word or in the second word
// of a SENDPICP item, gets the destination's word address.
#pragma once

#include <cstdint>
#include <expected>

#include "zur-exchange/exchange_error.hpp"
#include "zur-exchange/nine_word_row.hpp"

namespace quorvel::exchange_stress {

// `destination` is a byte address; the row holds it divided by 4. Errors:
// `Schedule`("truncated SENDPICP payload") for an item cut off by the row's
// end, `Address`(destination) when the row has no pointer field.
std::expected<void, zur_exchange::ExchangeError> patch_receive_address(zur_exchange::NineWordRow& row,
                                                                       std::uint32_t destination);

}  // namespace quorvel::exchange_stress
