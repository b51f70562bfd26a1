/*
 * Writes an activity kind as a bare name and an activity as a record of named fields for debug
 * output.
 */
#include "zur-codegen/exchange/exchange_activity.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::exchange {

void write_debug(zur_common::DebugWriter& w, ExchangeActivityKind kind) {
  // Without a default case, a kind not listed here writes nothing.
  switch (kind) {
    case ExchangeActivityKind::Send: return w.unit("Send");
    case ExchangeActivityKind::Receive: return w.unit("Receive");
    case ExchangeActivityKind::PartnerBusy: return w.unit("PartnerBusy");
  }
}

void write_debug(zur_common::DebugWriter& w, const ExchangeActivity& a) {
  // Fields appear in declaration order; a new member shows up only once it is added to this chain.
  w.record("ExchangeActivity")
      .field("transfer", a.transfer)
      .field("start", a.start)
      .field("ready", a.ready)
      .field("end", a.end)
      .field("address", a.address)
      .field("words", a.words)
      .field("destinations", a.destinations)
      .field("kind", a.kind)
      .field("paired", a.paired)
      .finish();
}

}  // namespace zur_codegen::exchange
