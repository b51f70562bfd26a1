// Rewrites of a stored exchange row's words before it runs: a setup patch
// writes one use's address words into a row stored once for several phases;
// a repeat patch gives one word its value for the current repeat iteration.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::tile::inline program {

struct ExchangeSetupPatch {
  // Byte offsets within the row of the words to overwrite; never empty.
  std::vector<std::uint32_t> offsets;
  std::uint32_t offsets_address = 0;
  // One word per offset.
  std::vector<std::uint32_t> values;
  std::uint32_t values_address = 0;

  friend bool operator==(const ExchangeSetupPatch&, const ExchangeSetupPatch&) = default;
};

struct ExchangePatch {
  // One word per repeat iteration, stored at a 4-aligned `address`.
  struct Table {
    std::vector<std::uint32_t> values;
    std::uint32_t address = 0;
    friend bool operator==(const Table&, const Table&) = default;
  };
  // Iteration i (from 0) gets start + i × step, wrapping.
  struct Arithmetic {
    std::uint32_t start = 0;
    std::uint32_t step = 0;
    friend bool operator==(const Arithmetic&, const Arithmetic&) = default;
  };

  // Index of the patched word within the row.
  std::uint32_t word = 0;
  std::variant<Table, Arithmetic> value;

  friend bool operator==(const ExchangePatch&, const ExchangePatch&) = default;
};

// `ExchangeSetupPatch { offsets: [4], offsets_address: 1, values: [2], values_address: 3 }`,
// `ExchangePatch { word: 1, value: Table { values: [4, 8], address: 16 } }`,
// `ExchangePatch { word: 1, value: Arithmetic { start: 4, step: 4 } }`.
void write_debug(zur_common::DebugWriter& w, const ExchangeSetupPatch& patch);
void write_debug(zur_common::DebugWriter& w, const ExchangePatch& patch);

}  // namespace zur_codegen::tile::program
