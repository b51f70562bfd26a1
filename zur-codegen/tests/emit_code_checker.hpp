// An independent check of emitted tile code, written from the instruction
// set rather than from the encoders: every word is an instruction of the
// back end's templates with its fields in range, or lies in a range the
// emission reports as inline data; every call reaches a linked symbol (in
// the call form its routine expects) or one of the tile's exchange rows;
// every branch and jump lands on an instruction of the code or on the
// completion routine; inline copy pairs follow their copy call and data
// blocks follow the code; and the reported rows are the rows the layout
// placed for the tile.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zur-codegen/emit/generated_program.hpp"
#include "zur-codegen/tile/exchange_row_layout.hpp"
#include "zur-codegen/tile/placed_exchange_row.hpp"

namespace emit_checker {

using Words = std::vector<std::uint32_t>;

// The code as words, from its little-endian bytes.
Words code_words(const zur_codegen::emit::GeneratedProgram& generated);

// What the layout placed for one tile: its rows (called by the code) and
// every data list beside them, ascending by address, each address once.
struct LayoutRows {
  std::vector<zur_codegen::tile::PlacedExchangeRow> placed;
  std::set<std::uint32_t> callable;
};

LayoutRows layout_rows(const zur_codegen::tile::ExchangeRowLayout& layout);

// Problems found in one tile's code at `code_base`; empty when it passes.
std::vector<std::string> check_generated_code(const zur_codegen::emit::GeneratedProgram& generated,
                                              std::uint32_t code_base,
                                              const std::map<std::string, std::uint32_t>& symbols,
                                              const LayoutRows& layout);

}  // namespace emit_checker
