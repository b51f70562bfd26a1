// One busy interval of one tile for one scheduled transfer: the sender, a
// receiver, or the sender's pair partner during a paired send. Package
// assembly turns activities into profile intervals; the stress replay
// matches sends and receives by transfer.
#pragma once

#include <compare>
#include <cstdint>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::exchange {

enum class ExchangeActivityKind : std::uint8_t {
  Send,
  Receive,
  // The sender's pair partner, busy for a paired transfer: ready and end are
  // the end of the send.
  PartnerBusy,
};

struct ExchangeActivity {
  // Index of the transfer in the phase's scheduled list.
  std::uint32_t transfer = 0;
  // Cycles from the phase start.
  std::uint32_t start = 0;
  // From here the tile may take its next transfer in the same direction.
  std::uint32_t ready = 0;
  // End of the tile's memory access: the source read of a send, the
  // destination write of a receive.
  std::uint32_t end = 0;
  // The first source address for Send and PartnerBusy, the destination
  // address for Receive.
  std::uint32_t address = 0;
  std::uint32_t words = 0;
  // The transfer's destination count, kept in 16 bits.
  std::uint16_t destinations = 0;
  ExchangeActivityKind kind = ExchangeActivityKind::Send;
  // The transfer moves Paired64 items.
  bool paired = false;

  friend bool operator==(const ExchangeActivity&, const ExchangeActivity&) = default;
};

void write_debug(zur_common::DebugWriter& w, ExchangeActivityKind kind);
void write_debug(zur_common::DebugWriter& w, const ExchangeActivity& activity);

}  // namespace zur_codegen::exchange
