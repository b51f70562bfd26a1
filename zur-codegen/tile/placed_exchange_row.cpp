/*
 * Prints a row for debugging as a record, with its data words before its address.
 */
#include "zur-codegen/tile/placed_exchange_row.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::tile {

void write_debug(zur_common::DebugWriter& w, const PlacedExchangeRow& row) {
  w.record("PlacedExchangeRow").field("words", row.words).field("address", row.address).finish();
}

}  // namespace zur_codegen::tile
