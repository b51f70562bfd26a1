/*
 * Renders an exchange error in two forms: a sentence for people and a structured debug form that
 * names the kind with its payload. Both switch over the kind and read just the fields that kind
 * fills, so the same value is printed as a tile, a word count, a cycle count or a byte address
 * depending on the branch. Neither switch has a default branch, so a new kind needs a case in
 * both.
 */
#include "zur-exchange/exchange_error.hpp"

#include <fmt/format.h>

namespace zur_exchange {

std::string ExchangeError::message() const {
  switch (kind) {
    case Kind::ValidationBudgetExceeded:
      return "exchange incremental-encoding work budget exhausted";
    case Kind::Tile:
      return fmt::format("logical tile {} is out of range", value);
    case Kind::DuplicateTile:
      return "exchange endpoints must be distinct";
    case Kind::Count:
      return fmt::format("exchange count {} is outside 1..={}", value, kMaxTransferWords);
    case Kind::ReceiverSet:
      return "invalid multicast receiver set";
    case Kind::Schedule:
      return fmt::format("exchange schedule is not encodable: {}", label);
    case Kind::PlanOffsetRange:
      return fmt::format(
          "exchange event offset {} cycles from the phase-entry sync exceeds the encodable maximum of {} cycles",
          value, maximum);
    case Kind::Address:
      return fmt::format("tile address 0x{:x} is not encodable", value);
    case Kind::HostPacket:
      return "host exchange address or length is not encodable";
  }
  // Reached only when kind holds something outside the enumeration, because each enumerator
  // returns above; the text is then empty.
  return {};
}

void write_debug(zur_common::DebugWriter& w, const ExchangeError& error) {
  using Kind = ExchangeError::Kind;
  switch (error.kind) {
    case Kind::ValidationBudgetExceeded:
      w.unit("ValidationBudgetExceeded");
      return;
    case Kind::Tile:
      w.tuple("Tile").item(error.value).finish();
      return;
    case Kind::DuplicateTile:
      w.unit("DuplicateTile");
      return;
    case Kind::Count:
      w.tuple("Count").item(error.value).finish();
      return;
    case Kind::ReceiverSet:
      w.unit("ReceiverSet");
      return;
    case Kind::Schedule:
      w.tuple("Schedule").item(error.label).finish();
      return;
    case Kind::PlanOffsetRange:
      // The one kind with two numbers, so it is written as a record with named fields.
      w.record("PlanOffsetRange").field("cycles", error.value).field("maximum", error.maximum).finish();
      return;
    case Kind::Address:
      w.tuple("Address").item(error.value).finish();
      return;
    case Kind::HostPacket:
      w.unit("HostPacket");
      return;
  }
}

}  // namespace zur_exchange
