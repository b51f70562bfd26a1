/*
 * Gives the debug text of a placed exchange row, words first, then the address.
 */
#include "zur-codegen/placed_exchange_row.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen {

void write_debug(zur_common::DebugWriter& w, const PlacedExchangeRow& row) {
  w.record("PlacedExchangeRow").field("words", row.words).field("address", row.address).finish();
}

}  // namespace zur_codegen
