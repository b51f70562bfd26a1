/*
 * Builds the two kinds of tile step by moving the caller's words, symbol and operand lists into an
 * exchange or compute record, which becomes the step's first field while the two other fields stay
 * empty.
 */
#include "quorvel/exchange_stress/tile_steps.hpp"

namespace quorvel::exchange_stress {

zur_codegen::tile::TileStep exchange_row_step(std::vector<std::uint32_t> words, std::uint32_t address, bool active) {
  zur_codegen::tile::ExchangeStep exchange;
  exchange.words = std::move(words);
  exchange.address = address;
  exchange.active = active;
  // The record is moved in, so its fields must be set before this line.
  zur_codegen::tile::TileStep step{std::move(exchange), std::nullopt, std::nullopt};
  return step;
}

zur_codegen::tile::TileStep routine_step(std::string symbol, std::vector<zur_codegen::tile::TileAddress> operands,
                                   std::vector<std::uint32_t> arguments, zur_codegen::tile::TileAddress output) {
  zur_codegen::tile::TileStep step{
      zur_codegen::tile::ComputeStep{std::move(symbol), std::move(operands), std::move(arguments), output}, std::nullopt,
      std::nullopt};
  return step;
}

}  // namespace quorvel::exchange_stress
