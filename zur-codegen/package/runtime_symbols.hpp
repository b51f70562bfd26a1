// The six absolute symbols the device runtime is linked with, and their
// values for one tile. Three are the same on every tile; the worker sync
// context, the PRNG seed and the program address differ per tile, which is
// why every tile image is linked again with its own values.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "zur-codegen/package/package_build_error.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace zur_codegen::package {

inline constexpr std::string_view WORKER_SYNC_CONTEXT_SYMBOL = "tarnwick_static_worker_sync_context";
inline constexpr std::string_view WORKER_STACK_BASE_SYMBOL = "tarnwick_static_worker_stack_base";
inline constexpr std::string_view PRNG_SEED_SYMBOL = "tarnwick_static_prng_seed";
inline constexpr std::string_view PROGRAM_SYMBOL = "tarnwick_static_program";
inline constexpr std::string_view COMPLETION_SYMBOL = "tarnwick_static_completion";
inline constexpr std::string_view HOST_STAGING_SYMBOL = "tarnwick_static_host_staging";

// The word a tile sets when its program has finished, at the start of the runtime state.
inline constexpr std::uint32_t COMPLETION_WORD_ADDRESS = zur_package::RUNTIME_STATE.start;
// The runtime's worker stacks run from here to the end of the runtime state.
inline constexpr std::uint32_t WORKER_STACK_BASE = zur_package::RUNTIME_STATE.start + 0xE0;

// Keyed by symbol name: worker sync context = logical tile * 8, worker stack
// base, PRNG seed = logical tile * 8 + 8 (never 0), the tile's program
// address, the completion word and the host staging address. `logical_tile`
// is the tile's place in the package's logical order, not its physical id.
// Invalid "tile index overflow" when logical tile * 8 does not fit 32 bits,
// "PRNG seed overflow" when only the seed does not.
std::expected<std::map<std::string, std::uint32_t>, PackageBuildError> runtime_symbols(
    std::uint32_t logical_tile, std::uint32_t program_address, std::uint32_t staging_address);

}  // namespace zur_codegen::package
