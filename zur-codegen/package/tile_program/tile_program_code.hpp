// The generated code of a tile-program package: every tile's program emitted
// once to size the one "generated tile programs" allocation (the largest
// tile's code), then again at the allocation's address. Code below the end of
// executable SRAM has the same length at any base, so the first pass bounds
// the second.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zur-codegen/emit/generated_program.hpp"
#include "zur-codegen/emit/runtime_routines.hpp"
#include "zur-codegen/host/host_package_plan.hpp"
#include "zur-codegen/memory/tile_memory_map.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"

namespace zur_codegen::package::tile_program {

struct TileProgramCode {
  // Where every tile's code starts.
  std::uint32_t base = 0;
  // By logical tile.
  std::vector<emit::GeneratedProgram> programs;
};

// `programs` and `physical_tiles` are indexed by logical tile; each program is
// emitted with the host program of its physical tile, run once, unsampled.
// An emission failure is `Codegen`, a map refusal Invalid with its text.
std::expected<TileProgramCode, PackageBuildError> emit_tile_program_code(memory::TileMemoryMap& map,
                                                                         std::span<const tile::TileProgram> programs,
                                                                         const emit::SymbolTable& routines,
                                                                         const host::HostPackagePlan& host,
                                                                         std::span<const std::uint16_t> physical_tiles);

}  // namespace zur_codegen::package::tile_program
