/*
 * Writes a ready record's fields to the debug writer in the order the struct declares them, which
 * is not the order they are compared in.
 */
#include "zur-codegen/exchange/ready_transfer.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::exchange {

void write_debug(zur_common::DebugWriter& w, const ReadyTransfer& r) {
  w.record("ReadyTransfer")
      .field("pressure", r.pressure)
      .field("transfer", r.transfer)
      .field("start", r.start)
      .field("cycles", r.cycles)
      .field("receivers", r.receivers)
      .field("source", r.source)
      .finish();
}

}  // namespace zur_codegen::exchange
