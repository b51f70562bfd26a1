/*
 * Derives the two tile-dependent values with checked 32-bit arithmetic and builds the symbol map
 * only once both fit.
 */
#include "zur-codegen/package/runtime_symbols.hpp"

#include "zur-common/checked.hpp"

namespace zur_codegen::package {

std::expected<std::map<std::string, std::uint32_t>, PackageBuildError> runtime_symbols(
    std::uint32_t logical_tile, std::uint32_t program_address, std::uint32_t staging_address) {
  constexpr std::uint32_t kContextBytes = 8;
  // Tile 3 gets context 24 and seed 32, so a tile's seed equals the next tile's context value.
  auto context = zur_common::checked_mul(logical_tile, kContextBytes);
  if (!context) return std::unexpected(PackageBuildError::invalid("tile index overflow"));
  // Only tile 536870911 fails here: its context 4294967288 fits, but adding 8 reaches 2^32.
  auto seed = zur_common::checked_add(*context, kContextBytes);
  if (!seed) return std::unexpected(PackageBuildError::invalid("PRNG seed overflow"));
  return std::map<std::string, std::uint32_t>{
      {std::string(WORKER_SYNC_CONTEXT_SYMBOL), *context}, {std::string(WORKER_STACK_BASE_SYMBOL), WORKER_STACK_BASE},
      {std::string(PRNG_SEED_SYMBOL), *seed},              {std::string(PROGRAM_SYMBOL), program_address},
      {std::string(COMPLETION_SYMBOL), COMPLETION_WORD_ADDRESS},
      {std::string(HOST_STAGING_SYMBOL), staging_address}};
}

}  // namespace zur_codegen::package
