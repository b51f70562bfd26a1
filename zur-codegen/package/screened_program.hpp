// A candidate expanded into per-tile work and screened: its work lists and
// the exchange-table footprint estimate they were screened on; with its
// storage placed when a caller wants the placed program at once.
#pragma once

#include <cstdint>

#include "zur-codegen/estimate/exchange_storage/program_footprint.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/place/placement.hpp"

namespace zur_codegen::package {

struct ScreenedProgram {
  low::LowProgram program;
  estimate::exchange_storage::ProgramFootprint footprint;
};

struct PlacedProgram {
  ScreenedProgram screened;
  place::Placement placement;
};

// The per-tile exchange-row bytes of a footprint given in bytes: the figure itself.
std::uint64_t estimated_row_bytes(const estimate::exchange_storage::ProgramFootprint& footprint);
// The same for a footprint given in words: 4 × (words + 9 × fragments),
// every step saturating at 2^64 − 1.
std::uint64_t estimated_row_bytes_from_words(std::uint64_t words, std::uint64_t fragments_per_tile);

}  // namespace zur_codegen::package
