// Hand-written tile programs for the tile-program package tests: one empty
// program per logical tile, and small builders for exchange rows, calls and
// repeats with optional cycle samples.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zur-codegen/tile/program/tile_program.hpp"

namespace tile_program_support {

using zur_codegen::tile::ComputeStep;
using zur_codegen::tile::ExchangeStep;
using zur_codegen::tile::RepeatStep;
using zur_codegen::tile::TileAddress;
using zur_codegen::tile::TileProgram;
using zur_codegen::tile::TileStep;

// The word that ends every exchange row.
inline constexpr std::uint32_t kRowReturn = 0x43A00000;

// Program i on tile i, no steps.
inline std::vector<TileProgram> in_order_programs(std::size_t count) {
  std::vector<TileProgram> programs(count);
  for (std::size_t i = 0; i < count; ++i) programs[i].tile = static_cast<std::uint16_t>(i);
  return programs;
}

inline TileStep hand_step(ExchangeStep exchange, std::optional<std::uint32_t> start_sample = std::nullopt) {
  return {std::move(exchange), start_sample, std::nullopt};
}

// `words` words counting up from `first`, the last one the row's return; the
// tile takes part when the row holds more than its return.
inline ExchangeStep hand_row(std::uint32_t address, std::size_t words, std::uint32_t first = 0) {
  ExchangeStep exchange;
  for (std::size_t k = 0; k < words; ++k) exchange.words.push_back(first + static_cast<std::uint32_t>(k));
  if (words > 0) exchange.words.back() = kRowReturn;
  exchange.address = address;
  exchange.active = words > 1;
  return exchange;
}

inline TileStep hand_compute(std::string symbol, std::optional<std::uint32_t> end_sample = std::nullopt,
                             std::vector<TileAddress> operands = {}, std::vector<std::uint32_t> arguments = {},
                             TileAddress output = TileAddress::absolute(0x90000)) {
  return {ComputeStep{std::move(symbol), std::move(operands), std::move(arguments), output}, std::nullopt, end_sample};
}

inline TileStep hand_repeat(std::vector<TileStep> body, std::optional<std::uint32_t> start_sample = std::nullopt) {
  return {RepeatStep{{}, std::move(body), 2}, start_sample, std::nullopt};
}

}  // namespace tile_program_support
