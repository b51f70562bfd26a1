/*
 * Prints exchange phases and their transfers as debug records. A phase writes its transfers and
 * provenance before its own id, while a transfer writes its source, its destinations and the byte
 * order.
 */
#include "zur-codegen/low/graph/exchange_phase.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::low::graph {

void write_debug(zur_common::DebugWriter& w, const LogicalExchange& exchange) {
  w.record("LogicalExchange")
      .field("source", exchange.source)
      .field("destinations", exchange.destinations)
      .field("order", exchange.order)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const ExchangePhase& phase) {
  w.record("ExchangePhase")
      .field("exchanges", phase.exchanges)
      .field("provenance", phase.provenance)
      .field("id", phase.id)
      .finish();
}

}  // namespace zur_codegen::low::graph
