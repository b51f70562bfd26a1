/*
 * Turns an item width into its text; the debug form writes that same text, and any value but
 * `Paired64` reads "Word32".
 */
#include "zur-codegen/exchange/exchange_item_width.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::exchange {

std::string_view item_width_name(ExchangeItemWidth width) {
  return width == ExchangeItemWidth::Paired64 ? "Paired64" : "Word32";
}

void write_debug(zur_common::DebugWriter& w, ExchangeItemWidth width) { w.unit(item_width_name(width)); }

}  // namespace zur_codegen::exchange
