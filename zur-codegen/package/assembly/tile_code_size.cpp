/*
 * Lowers, instruments and emits the code of each physical tile at the provisional address and
 * returns the byte count of the largest. The tiles are handled independently in a parallel map,
 * and the emitted code is dropped once its length is known. One maximum is enough because a single
 * room at a single address serves every tile.
 */
#include "zur-codegen/package/assembly/tile_code_size.hpp"

#include <algorithm>
#include <vector>

#include "zur-codegen/emit/emit.hpp"
#include "zur-codegen/package/assembly/cycle_profiling.hpp"
#include "zur-codegen/package/build_phase.hpp"
#include "zur-codegen/package/reserve_exchange_setup.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/parallel.hpp"

namespace zur_codegen::package::assembly {

std::expected<std::uint32_t, PackageBuildError> size_tile_code(const CodeSizing& sizing,
                                                               std::span<const std::uint16_t> logical_of) {
  return build_phase("size_tile_code", [&]() -> std::expected<std::uint32_t, PackageBuildError> {
    const CycleSampleAddresses samples = cycle_sample_addresses(sizing.profiling.base.has_value());
    const emit::EmitOptions options{samples.start, samples.end, sizing.code_address, sizing.run_invocations};
    // The calls may run at the same time, so the lambda only reads `sizing` and keeps the program
    // it changes local.
    const auto sizes = zur_common::parallel_map(
        logical_of.size(), [&](std::size_t p) -> std::expected<std::uint32_t, PackageBuildError> {
          if (p >= sizing.host_plan->programs.size()) {
            return std::unexpected(PackageBuildError::invalid("physical tile has no host program"));
          }
          // Lowering takes the logical tile, host programs are indexed by the physical one: with
          // `logical_of` {2, 0, 1}, p = 0 lowers tile 2 but emits with `programs[0]`.
          auto program = sizing.lowering->lower_tile(logical_of[p]);
          if (!program) return std::unexpected(PackageBuildError(std::move(program.error())));
          // Instruments the program before it is emitted, so the profiling steps count in the
          // size. The plan itself is not needed here, only its failure.
          if (auto plan = instrument_tile_program(sizing.profiling, logical_of[p], p, *program); !plan) {
            return std::unexpected(std::move(plan.error()));
          }
          // Comes after instrumentation and before emission, so its effect on the steps is part of
          // the measured size.
          reserve_exchange_setup(program->steps);
          auto generated = emit::emit(*program, *sizing.symbols, sizing.host_plan->programs[p], options);
          if (!generated) return std::unexpected(PackageBuildError(std::move(generated.error())));
          const auto bytes = zur_common::checked_cast<std::uint32_t>(generated->code.size());
          if (!bytes) return std::unexpected(PackageBuildError(IntegerConversionError{}));
          return *bytes;
        });
    if (!sizes) return std::unexpected(sizes.error());
    // `std::ranges::max` requires a non-empty range.
    if (sizes->empty()) return std::unexpected(PackageBuildError::invalid("execution topology has no tiles"));
    // Tiles of 900, 1200 and 1000 bytes give 1200.
    return std::ranges::max(*sizes);
  });
}

}  // namespace zur_codegen::package::assembly
