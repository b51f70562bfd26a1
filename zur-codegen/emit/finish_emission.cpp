/*
 * Turns a filled emission into the finished program. Data blocks are handled first, because they
 * lengthen the code and replace placeholder words in it, and the byte conversion must see both
 * changes. The rows and inline ranges are moved out, so the emission is spent afterwards.
 */
#include "zur-codegen/emit/finish_emission.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "zur-codegen/emit/instruction_words.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::emit {
namespace {

std::expected<void, CodegenError> place_data_blocks(Emission& emission) {
  for (PendingDataBlock& block : emission.blocks) {
    // Read before the insertion, so it is the address of the block's first word. An address of
    // 0x100000 or more fails in setzi_word, since the placeholder has room for just one word.
    const auto address = emission.next_address();
    if (!address) return std::unexpected(address.error());
    const auto load = setzi_word(block.reg, *address);
    if (!load) return std::unexpected(load.error());
    emission.code.words[block.placeholder] = *load;
    const auto begin = zur_common::checked_cast<std::uint32_t>(emission.code.words.size());
    emission.code.words.insert(emission.code.words.end(), block.words.begin(), block.words.end());
    const auto end = zur_common::checked_cast<std::uint32_t>(emission.code.words.size());
    if (!begin || !end) return std::unexpected(CodegenError::invalid("generated code exceeds u32"));
    emission.inline_data.push_back(WordRange{*begin, *end});
  }
  return {};
}

// In recording order per address: the first row stays, an equal one is
// dropped.
std::expected<std::vector<tile::PlacedExchangeRow>, CodegenError> collect_rows(std::vector<tile::PlacedExchangeRow> rows) {
  // Sorting puts equal addresses side by side, so comparing with the last kept row finds every
  // duplicate. Stability keeps the recording order among them.
  std::ranges::stable_sort(rows, {}, &tile::PlacedExchangeRow::address);
  std::vector<tile::PlacedExchangeRow> unique;
  unique.reserve(rows.size());
  for (tile::PlacedExchangeRow& row : rows) {
    if (!unique.empty() && unique.back().address == row.address) {
      if (unique.back().words != row.words) {
        return std::unexpected(CodegenError::invalid("different exchange rows share an address"));
      }
      continue;
    }
    unique.push_back(std::move(row));
  }
  return unique;
}

std::vector<std::uint8_t> little_endian_bytes(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(words.size() * 4);
  for (const std::uint32_t word : words) {
    // The lowest byte goes first, so 0x19200000 becomes 00 00 20 19.
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(word >> shift));
  }
  return bytes;
}

}  // namespace

std::expected<GeneratedProgram, CodegenError> finish_emission(Emission& emission) {
  if (auto placed = place_data_blocks(emission); !placed) return std::unexpected(placed.error());
  auto rows = collect_rows(std::move(emission.rows));
  if (!rows) return std::unexpected(rows.error());
  return GeneratedProgram{little_endian_bytes(emission.code.words), std::move(*rows), std::move(emission.inline_data)};
}

}  // namespace zur_codegen::emit
