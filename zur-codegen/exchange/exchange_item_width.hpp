// How a transfer's payload moves: as single 32-bit words, or as 64-bit items
// that also occupy the source tile's pair partner. Every prepared transfer,
// recipe and snapshot transfer carries one.
#pragma once

#include <cstdint>
#include <string_view>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::exchange {

enum class ExchangeItemWidth : std::uint8_t {
  Word32,
  // An even number of words, from and to 8-byte aligned addresses.
  Paired64,
};

// "Word32" or "Paired64": the debug form and the snapshot's text.
std::string_view item_width_name(ExchangeItemWidth width);

void write_debug(zur_common::DebugWriter& w, ExchangeItemWidth width);

}  // namespace zur_codegen::exchange
