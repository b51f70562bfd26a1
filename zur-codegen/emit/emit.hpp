// Tile code emission: one tile's program, with its host phases, encoded into
// the machine words the tile runs after boot, ending with a jump into the
// runtime's completion routine, plus the rows to write beside the code.
// Reads its inputs only and keeps no shared state, so tiles may be emitted
// concurrently.
#pragma once

#include <expected>

#include "zur-codegen/emit/codegen_error.hpp"
#include "zur-codegen/emit/emit_options.hpp"
#include "zur-codegen/emit/generated_program.hpp"
#include "zur-codegen/emit/runtime_routines.hpp"
#include "zur-codegen/host/host_program.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"

namespace zur_codegen::emit {

// The weights phases run once; the input phases, the start sample, the
// steps, the end sample and the output phases run `invocations` times.
// `symbols` holds the runtime routines and the kernels the steps call.
std::expected<GeneratedProgram, CodegenError> emit(const tile::TileProgram& program, const SymbolTable& symbols,
                                                   const host::HostProgram& host, const EmitOptions& options);

}  // namespace zur_codegen::emit
