// How much room the generated tile programs need. Every physical tile's
// program is lowered on provisional addresses (the placement validation
// used, exchange tables from the start of the second executable region),
// instrumented for cycle profiling when asked, given a placeholder setup
// patch on every active exchange and emitted after the host programs; the
// largest code of any tile is the room every tile gets, since all tiles share
// one layout.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zur-codegen/emit/runtime_routines.hpp"
#include "zur-codegen/host/host_package_plan.hpp"
#include "zur-codegen/package/assembly/cycle_profiling.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/tile/tile_program_lowering.hpp"

namespace zur_codegen::package::assembly {

// Where the provisional code is emitted, and how.
struct CodeSizing {
  const tile::TileProgramLowering* lowering = nullptr;
  const emit::SymbolTable* symbols = nullptr;
  // Indexed by physical tile.
  const host::HostPackagePlan* host_plan = nullptr;
  std::uint32_t code_address = 0;
  std::uint32_t run_invocations = 1;
  // Each program is instrumented when profiling; its plan is dropped.
  ProfileInstrumentation profiling;
};

// Phase "size_tile_code": the largest generated code, in bytes, of the
// physical tiles, tile p lowered as `logical_of[p]`, on the data-parallel
// pool. Invalid "execution topology has no tiles" without any tile; a
// physical tile without a host program is Invalid too.
std::expected<std::uint32_t, PackageBuildError> size_tile_code(const CodeSizing& sizing,
                                                               std::span<const std::uint16_t> logical_of);

}  // namespace zur_codegen::package::assembly
