/*
 * Runs the final steps as one chain in which a failed step returns its error at once. The sizing
 * pass supplies the memory layout, the tile mapping and the linked symbols; the first placement is
 * made from them and then replaced by the improved one in `placed`. Bindings, host plan, tile
 * lowering and cycle estimate all read `placed`, so tensor addresses and exchange phases agree
 * between them. The host plan has to exist before code is emitted, and the tile images need both
 * the emitted code and the host segments. Results are moved into the package only after their last
 * reader.
 */
#include "zur-codegen/package/assembly/final_pass.hpp"

#include <memory>
#include <utility>

#include "zur-codegen/low/lent_program.hpp"
#include "zur-codegen/package/assembly/cycle_profiling.hpp"
#include "zur-codegen/package/assembly/final_exchanges.hpp"
#include "zur-codegen/package/assembly/final_host_plan.hpp"
#include "zur-codegen/package/assembly/final_tile_code.hpp"
#include "zur-codegen/package/assembly/final_tile_programs.hpp"
#include "zur-codegen/package/assembly/package_application.hpp"
#include "zur-codegen/package/assembly/tile_images.hpp"
#include "zur-codegen/package/bindings/package_bindings.hpp"
#include "zur-codegen/package/build_phase.hpp"
#include "zur-codegen/tile/tile_program_lowering.hpp"

namespace zur_codegen::package::assembly {

namespace {

// Bytes of exchange rows one tile may hold: the capacity of the "exchange
// row tables" allocation, none without it.
std::uint32_t exchange_row_capacity(const SupportMemory& support) {
  // Zero bytes of rows are allowed without the allocation. Otherwise the room runs to the capacity
  // end, the same limit `check_exchange_table_capacity` applies later: a first address of 4096 and
  // a capacity end of 6144 give 2048 bytes.
  if (!support.exchange_tables) return 0;
  return exchange_capacity_end(*support.exchange_tables) - support.exchange_tables->range.first;
}

}  // namespace

std::expected<std::pair<std::uint64_t, BuiltApplication>, PackageBuildError> run_final_pass(
    validation::ScheduledPlan& plan, const mid::PipelineConfig& config,
    std::span<const std::vector<std::uint8_t>> objects, const kernel::build::KernelBuildPlan& kernel_plan,
    std::uint32_t run_invocations, SizingPass sizing, const FinalSizeAdjustments& adjustments,
    std::optional<std::uint64_t> cycles_to_beat, std::stop_token stop) {
  // The offset scoring beside the final lowering reads the plan's program
  // until the pass ends, however it ends; nothing the pass runs beside
  // outlives it.
  const low::LentProgram lent(plan.low);
  // The program is read through the lent pointer from here on, the same object that is shared with
  // the scoring below.
  const low::LowProgram& program = *lent.shared();
  const SupportMemory& support = sizing.support;

  auto placement = place_final_storage(program, support.available_ranges);
  if (!placement) return std::unexpected(std::move(placement.error()));
  // The placement is only read here, because the improvement step below still takes it over. The
  // recipes are filled by this call and read by that step, so the two cannot change places.
  auto lowered = lower_final_exchanges_scoring_offsets(lent.shared(), *placement, support.available_ranges,
                                                       sizing.topology, config.exchange_diagnostics,
                                                       plan.schedule_recipes, stop);
  if (!lowered) return std::unexpected(std::move(lowered.error()));
  // A stop request may arrive although the lowering itself succeeded, so it is tested again before
  // the next long step starts.
  if (stop.stop_requested()) return std::unexpected(PackageBuildError(exchange::ExchangeLoweringError::stopped()));
  // `placement` and `lowered` are moved from here and must not be read afterwards; `placed` holds
  // the placement and exchanges that count.
  auto placed = optimize_final_exchange_placement(program, sizing.topology, std::move(*placement),
                                                  std::move(*lowered), exchange_row_capacity(support),
                                                  plan.schedule_recipes, stop);
  if (!placed) return std::unexpected(std::move(placed.error()));
  if (stop.stop_requested()) return std::unexpected(PackageBuildError(exchange::ExchangeLoweringError::stopped()));
  // A view into `placed`, not a copy: the phases must stay where they are until the last user of
  // this span is done, which is why they are moved out only in the final return.
  const std::span<const exchange::PhysicalExchangePhase> phases = placed->exchanges.phases;
  const auto cycles = cost_final_program(program, phases);
  if (!cycles) return std::unexpected(cycles.error());
  // A tie loses as well: with 1000 cycles to beat, an estimate of 1000 ends the pass here and 999
  // goes on. The caller still gets the estimate, so it can tell this result from a winning one by
  // comparing the cycles again.
  if (cycles_to_beat && cycles->first >= *cycles_to_beat) return std::pair{cycles->first, BuiltApplication{}};

  // Zero stands in for a missing sample base; whether samples exist is told by the optional
  // itself, as the emission step below does.
  const bindings::ProfileBindingInputs profile{sizing.logical_of, sizing.profile_samples.base.value_or(0)};
  // Built on the improved placement, since the improvement may have chosen other tensor addresses
  // than the first placement.
  auto final_bindings =
      bindings::PackageBindings::create(program, placed->placement, sizing.topology, profile, config.profiling);
  if (!final_bindings) return std::unexpected(std::move(final_bindings.error()));
  const auto data_ranges = host_data_ranges(program, placed->placement, sizing.topology, sizing.device_tiles,
                                            support.available_ranges, support.host_descriptors);
  if (!data_ranges) return std::unexpected(data_ranges.error());
  // The limits are given in the order base, reserved bytes, growth. The last two are plain
  // integers of the same type, so swapping them would compile and check the wrong size.
  const auto host_plan = plan_final_host_transfers(
      *final_bindings, sizing.device_tiles, *data_ranges,
      {sizing.host_code_base, sizing.host_code_bytes, adjustments.host_code_bytes}, run_invocations);
  if (!host_plan) return std::unexpected(host_plan.error());

  const auto lowering = tile::TileProgramLowering::create(program, placed->placement, phases, kernel_plan,
                                                          support.exchange_base, sizing.device_tiles, true);
  if (!lowering) return std::unexpected(PackageBuildError(lowering.error()));
  const ExchangeTableLimits table_limits{support.exchange_tables, config.exchange_table_budget_bytes,
                                         adjustments.exchange_table_bytes};
  // Tested before any tile is lowered, so a table that does not fit ends the pass without the
  // per-tile work.
  if (auto checked = check_exchange_table_capacity(*lowering, table_limits); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto prepared = prepare_tile_code(*lowering, sizing.logical_of, {&program, phases, sizing.profile_samples.base});
  if (!prepared) return std::unexpected(prepared.error());
  // Emission takes the tile's host program from `host_plan` by physical index, so the prepared
  // programs must keep the order of `logical_of`.
  const auto generated =
      emit_tile_code(prepared->programs, {&sizing.linked.symbols, &*host_plan, support.code_address, run_invocations,
                                          sizing.generated_code_bytes, adjustments.generated_code_bytes,
                                          sizing.profile_samples.base.has_value()});
  if (!generated) return std::unexpected(generated.error());

  // The staging address comes from the final host plan, while the code address is still the one
  // the sizing pass allocated.
  const TileImageContext context{objects, kernel_plan.compilations, sizing.retained, support.code_address,
                                 host_plan->staging_address};
  auto images = build_tile_images(*generated, host_plan->segments, sizing.logical_of, context);
  if (!images) return std::unexpected(std::move(images.error()));
  // The debug maps and the package's own validation are work of the build too.
  auto application = build_phase("assemble_application", [&] {
    // The bindings and profile plans can be given away now: the host plan was made from the
    // bindings earlier, and emission read only the prepared programs.
    return assemble_application({.tiles = std::move(*images),
                                 .bindings = std::move(*final_bindings),
                                 .profile_tiles = std::move(prepared->profile_tiles),
                                 .linked = &sizing.linked,
                                 .generated = *generated,
                                 .host_plan = &*host_plan,
                                 .code_address = support.code_address});
  });
  if (!application) return std::unexpected(std::move(application.error()));

  // The placement and phases leave `placed` here, so neither `phases` nor `lowering` may be used
  // after this point.
  return std::pair{cycles->first,
                   BuiltApplication{.application = std::move(*application),
                                    .memory_map = std::move(sizing.map),
                                    .placement = std::move(placed->placement),
                                    .exchange_phases = std::move(placed->exchanges.phases),
                                    .exchange_schedule = std::move(placed->exchanges.snapshot),
                                    .exchange_table_base = support.exchange_base}};
}

}  // namespace zur_codegen::package::assembly
