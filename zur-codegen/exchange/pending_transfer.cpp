/*
 * Derives the memory elements a transfer reads and writes transfers out for debugging. The element
 * list is a stored result, so code that changes source_addresses or words has to refresh it, or
 * the list and comparisons between transfers go stale.
 */
#include "zur-codegen/exchange/pending_transfer.hpp"

#include <algorithm>

#include "zur-common/debug.hpp"

namespace zur_codegen::exchange {

void PendingTransfer::refresh_source_elements() {
  source_elements.clear();
  for (std::uint32_t address : source_addresses) {
    std::vector<ExchangeMemoryElement> elements = word_range_elements(address, words);
    source_elements.insert(source_elements.end(), elements.begin(), elements.end());
  }
  // Iterations may read the same element. std::unique drops only adjacent equals, so the sort has
  // to come first.
  std::sort(source_elements.begin(), source_elements.end());
  source_elements.erase(std::unique(source_elements.begin(), source_elements.end()), source_elements.end());
}

void write_debug(zur_common::DebugWriter& w, const TransferDestination& d) {
  w.tuple().item(d.tile).item(d.address).finish();
}

void write_debug(zur_common::DebugWriter& w, const PendingTransfer& t) {
  w.record("PendingTransfer")
      .field("destinations", t.destinations)
      .field("source_addresses", t.source_addresses)
      .field("source_elements", t.source_elements)
      .field("paired_partner", t.paired_partner)
      .field("source_shard", t.source_shard)
      .field("source_offset", t.source_offset)
      .field("words", t.words)
      .field("source_tile", t.source_tile)
      .field("width", t.width)
      .finish();
}

}  // namespace zur_codegen::exchange
