/*
 * Emits machine code for the tiles one after another and tests the largest result against the room
 * reserved for generated code. Tile programs and host programs are paired by the same physical
 * index. The size test comes after the loop, so an emission error on any tile is reported before a
 * size error.
 */
#include "zur-codegen/package/assembly/final_tile_code.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zur-codegen/emit/emit.hpp"
#include "zur-codegen/package/assembly/cycle_profiling.hpp"
#include "zur-codegen/package/build_phase.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::package::assembly {

std::expected<std::vector<emit::GeneratedProgram>, PackageBuildError> emit_tile_code(
    std::span<const tile::TileProgram> programs, const CodeEmission& emission) {
  return build_phase("emit_tile_code", [&]() -> std::expected<std::vector<emit::GeneratedProgram>, PackageBuildError> {
    const CycleSampleAddresses samples = cycle_sample_addresses(emission.profiling);
    const emit::EmitOptions options{samples.start, samples.end, emission.code_address, emission.run_invocations};
    std::vector<emit::GeneratedProgram> generated;
    generated.reserve(programs.size());
    std::uint64_t largest = 0;
    for (std::size_t p = 0; p < programs.size(); ++p) {
      // The host plan may list fewer tiles than there are programs, so the index is checked before
      // it is used below.
      if (p >= emission.host_plan->programs.size()) {
        return std::unexpected(PackageBuildError::invalid("physical tile has no host program"));
      }
      auto code = emit::emit(programs[p], *emission.symbols, emission.host_plan->programs[p], options);
      if (!code) return std::unexpected(PackageBuildError(std::move(code.error())));
      const auto bytes = zur_common::checked_cast<std::uint32_t>(code->code.size());
      if (!bytes) return std::unexpected(PackageBuildError(IntegerConversionError{}));
      largest = std::max<std::uint64_t>(largest, *bytes);
      generated.push_back(std::move(*code));
    }
    // The largest tile decides, not the sum, because the reservation is per tile. Codes of 300,
    // 500 and 400 bytes with growth 20 require 520, and a reservation of exactly 520 passes.
    const std::uint64_t required = largest + emission.growth;
    if (required > emission.reserved_bytes) {
      return std::unexpected(PackageBuildError::invalid(
          fmt::format("generated tile code requires {} bytes; reserved {}", required, emission.reserved_bytes)));
    }
    return generated;
  });
}

}  // namespace zur_codegen::package::assembly
