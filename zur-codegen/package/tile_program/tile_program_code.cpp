/*
 * Solves a circular need: the code must know its base address when emitted, but the base can be
 * chosen only once the size is known. A first emission at a provisional address supplies the
 * sizes, one allocation is made for the largest, and a second emission at the allocated address
 * gives the code that is kept. All tiles share that base, so a single range in the common map
 * covers every program.
 */
#include "zur-codegen/package/tile_program/tile_program_code.hpp"

#include <algorithm>
#include <utility>

#include "zur-codegen/emit/emit.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace zur_codegen::package::tile_program {

namespace {

constexpr std::uint32_t kCodeStartAlignment = 8;

// Emits every program at `base` and keeps the result in logical order. The programs are indexed by
// logical tile but the host programs by physical tile, hence the lookup through `physical_tiles`.
// The first failure drops what was emitted so far.
std::expected<std::vector<emit::GeneratedProgram>, PackageBuildError> emit_all_at(
    std::uint32_t base, std::span<const tile::TileProgram> programs, const emit::SymbolTable& routines,
    const host::HostPackagePlan& host, std::span<const std::uint16_t> physical_tiles) {
  const emit::EmitOptions options{
      .start_cycle = std::nullopt, .end_cycle = std::nullopt, .code_base = base, .invocations = 1};
  std::vector<emit::GeneratedProgram> generated;
  generated.reserve(programs.size());
  for (std::size_t tile = 0; tile < programs.size(); ++tile) {
    ZUR_ASSERT(physical_tiles[tile] < host.programs.size(), "host plan without the tile's host program");
    auto program = emit::emit(programs[tile], routines, host.programs[physical_tiles[tile]], options);
    if (!program) return std::unexpected(PackageBuildError(std::move(program.error())));
    generated.push_back(std::move(*program));
  }
  return generated;
}

}  // namespace

std::expected<TileProgramCode, PackageBuildError> emit_tile_program_code(
    memory::TileMemoryMap& map, std::span<const tile::TileProgram> programs, const emit::SymbolTable& routines,
    const host::HostPackagePlan& host, std::span<const std::uint16_t> physical_tiles) {
  using zur_package::CODE_BASE;
  using zur_package::EXECUTABLE_END;
  ZUR_ASSERT(programs.size() == physical_tiles.size(), "one physical tile per program");
  // Only a provisional address: nothing is reserved yet, and the gap found here may prove too
  // small for the code.
  auto candidate = map.next_free(CODE_BASE, CODE_BASE, EXECUTABLE_END, kCodeStartAlignment, "generated tile programs");
  if (!candidate) return std::unexpected(PackageBuildError(candidate.error()));
  auto sized = emit_all_at(*candidate, programs, routines, host, physical_tiles);
  if (!sized) return std::unexpected(std::move(sized.error()));
  // Tiles have separate memories, so the shared range needs the longest program, not the sum:
  // lengths of 40, 96 and 64 bytes need 96.
  std::uint32_t largest = 0;
  for (const emit::GeneratedProgram& program : *sized) {
    auto length = zur_common::checked_cast<std::uint32_t>(program.code.size());
    if (!length) return std::unexpected(PackageBuildError(IntegerConversionError{}));
    largest = std::max(largest, *length);
  }

  // May settle on another address than the candidate, if the first free gap cannot hold `largest`
  // bytes.
  auto placed = map.allocate({.name = "generated tile programs",
                              .lower = CODE_BASE,
                              .upper = EXECUTABLE_END,
                              .size = largest,
                              .start_alignment = kCodeStartAlignment,
                              .end_alignment = zur_package::EXECUTABLE_ELEMENT_SIZE});
  if (!placed) return std::unexpected(PackageBuildError(placed.error()));
  const std::uint32_t base = placed->range.first;
  // The first emission was made for the candidate address, so its code is discarded even if the
  // base turns out the same.
  auto final_code = emit_all_at(base, programs, routines, host, physical_tiles);
  if (!final_code) return std::unexpected(std::move(final_code.error()));
  return TileProgramCode{base, std::move(*final_code)};
}

}  // namespace zur_codegen::package::tile_program
