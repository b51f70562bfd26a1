// The final code of every physical tile, emitted at the code address the
// sizing pass allocated with the package-wide link's symbols and the tile's
// final host program. No tile's code may need more room than the largest
// code of the sizing pass.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zur-codegen/emit/generated_program.hpp"
#include "zur-codegen/emit/runtime_routines.hpp"
#include "zur-codegen/host/host_package_plan.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"

namespace zur_codegen::package::assembly {

struct CodeEmission {
  const emit::SymbolTable* symbols = nullptr;
  // Indexed by physical tile.
  const host::HostPackagePlan* host_plan = nullptr;
  std::uint32_t code_address = 0;
  std::uint32_t run_invocations = 1;
  // The sizing pass's largest code.
  std::uint32_t reserved_bytes = 0;
  // Added to the largest final code before it is checked.
  std::uint32_t growth = 0;
  // Every run stores its start and end cycles.
  bool profiling = false;
};

// Phase "emit_tile_code": tile after tile in physical order, stopping at the
// first failing tile. Invalid "generated tile code requires {} bytes;
// reserved {}" when the largest code outgrew the reserved bytes.
std::expected<std::vector<emit::GeneratedProgram>, PackageBuildError> emit_tile_code(
    std::span<const tile::TileProgram> programs, const CodeEmission& emission);

}  // namespace zur_codegen::package::assembly
