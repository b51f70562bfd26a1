// Data words that go into a tile image beside the code, at a fixed address:
// exchange rows, setup lists and repeat patch tables.
#pragma once

#include <cstdint>
#include <vector>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::tile {

struct PlacedExchangeRow {
  std::vector<std::uint32_t> words;
  std::uint32_t address = 0;

  friend bool operator==(const PlacedExchangeRow&, const PlacedExchangeRow&) = default;
};

// `PlacedExchangeRow { words: [1136656384], address: 376832 }`.
void write_debug(zur_common::DebugWriter& w, const PlacedExchangeRow& row);

}  // namespace zur_codegen::tile
