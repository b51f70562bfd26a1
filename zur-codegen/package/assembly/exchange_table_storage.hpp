// How much exchange-row storage a program's tiles need. Every tile's rows
// lie in its exchange table; the largest table decides the room package
// assembly reserves and must stay within the configured per-tile budget. The
// row patches of repeats are measured too, whole and as they would shrink if
// arithmetic progressions were left out, for the log only.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-codegen/package/package_build_error.hpp"

namespace zur_codegen::package::assembly {

// The largest repeat-patch storage of any tile, in bytes.
struct RepeatPatchStorage {
  // 4 bytes per patch word.
  std::uint64_t maximum_uncompressed = 0;
  // The same, counting only patches of at least three words in arithmetic
  // progression (wrapping differences), which could be computed instead.
  std::uint64_t maximum_elided_arithmetic = 0;

  friend bool operator==(const RepeatPatchStorage&, const RepeatPatchStorage&) = default;
};

// Over tiles 0..program_tiles of every phase; tiles a phase has no patch
// list for count nothing.
RepeatPatchStorage repeat_patch_storage(std::span<const exchange::PhysicalExchangePhase> phases,
                                        std::uint16_t program_tiles);

// The largest compact exchange table of the device's tiles; logs INFO
// "exchange table and repeat patch storage" with it and the repeat-patch
// maxima, and fails with `ExchangeBudgetExceeded` when it exceeds `budget`.
// A table that cannot be laid out is `TileLowering`.
std::expected<std::uint32_t, PackageBuildError> measure_exchange_tables(
    std::span<const exchange::PhysicalExchangePhase> phases, std::uint16_t device_tiles,
    std::uint16_t program_tiles, std::uint64_t budget);

}  // namespace zur_codegen::package::assembly
