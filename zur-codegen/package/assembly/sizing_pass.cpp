/*
 * Measures what a package needs on a tile while tensor addresses are still provisional, and turns
 * the sizes into room in one memory map. The map starts with the runtime image's reservations and
 * is then handed to the profile samples, the host programs and the support layout, each taking
 * space from what the steps before it left. Moving a step therefore changes the addresses of those
 * after it. Code is measured by lowering and emitting it at provisional addresses, and the result
 * keeps the rooms and the link for the pass that follows.
 */
#include "zur-codegen/package/assembly/sizing_pass.hpp"

#include <utility>

#include "zur-codegen/package/assembly/cycle_profiling.hpp"
#include "zur-codegen/package/assembly/exchange_table_storage.hpp"
#include "zur-codegen/package/assembly/host_program_room.hpp"
#include "zur-codegen/package/assembly/runtime_image.hpp"
#include "zur-codegen/package/assembly/tile_code_size.hpp"
#include "zur-codegen/package/assembly/tile_numbering.hpp"
#include "zur-codegen/package/bindings/package_bindings.hpp"
#include "zur-codegen/package/runtime_retained_symbols.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace zur_codegen::package::assembly {

std::expected<SizingPass, PackageBuildError> run_sizing_pass(const validation::ScheduledPlan& plan,
                                                             const mid::PipelineConfig& config,
                                                             std::span<const std::vector<std::uint8_t>> objects,
                                                             const kernel::build::KernelBuildPlan& kernel_plan,
                                                             std::uint32_t run_invocations) {
  using zur_package::CODE_BASE;
  using zur_package::EXECUTABLE_END;
  const low::LowProgram& program = plan.low;

  auto topology = program_topology(program);
  if (!topology) return std::unexpected(std::move(topology.error()));
  // Computed before the link because the link takes the list; it is also handed on in the result.
  std::vector<std::string> retained = retained_runtime_routines(program, config.profiling);
  auto linked = link_package_runtime(objects, kernel_plan, retained);
  if (!linked) return std::unexpected(std::move(linked.error()));
  auto runtime = lay_out_runtime_memory(*linked);
  if (!runtime) return std::unexpected(std::move(runtime.error()));

  // Two topologies are in use: `topology` describes the program's tiles, `device` the whole
  // device. The per-tile work below counts physical tiles of the device.
  const zur_exchange::Topology device = zur_exchange::Topology::z600();
  const auto device_tiles = device_tile_count(device);
  if (!device_tiles) return std::unexpected(device_tiles.error());
  // Only a measurement: the tables get their room in `lay_out_support_memory`, after the code
  // rooms are made.
  const auto table_bytes = measure_exchange_tables(plan.exchange_phases, *device_tiles, program.graph->tile_count,
                                                   config.exchange_table_budget_bytes);
  if (!table_bytes) return std::unexpected(table_bytes.error());
  // This step can take room from the map, so it must come before the host programs and the code
  // are placed. An empty base in its result later tells the code sizing that there is no sample
  // area.
  const auto samples = allocate_profile_samples(program, config.profiling, runtime->map);
  if (!samples) return std::unexpected(samples.error());
  auto logical_of = logical_of_physical(device);
  if (!logical_of) return std::unexpected(std::move(logical_of.error()));

  // The 0 is a filler for a missing sample area; whether profiling is on goes to `create`
  // separately as `config.profiling`.
  const bindings::ProfileBindingInputs profile{*logical_of, samples->base.value_or(0)};
  const auto provisional_bindings =
      bindings::PackageBindings::create(program, plan.placement, *topology, profile, config.profiling);
  if (!provisional_bindings) return std::unexpected(provisional_bindings.error());
  // Allocates in the map before the code address is looked up, so the free address found below
  // lies outside the host programs' room.
  auto host = size_host_programs(runtime->map, *provisional_bindings, *device_tiles);
  if (!host) return std::unexpected(std::move(host.error()));

  // The exchange tables have no room yet, so the lowering takes `CODE_BASE` as their start. Its
  // programs serve for measuring only; the final ones need a lowering built at
  // `support.exchange_base`.
  const auto lowering = tile::TileProgramLowering::create(program, plan.placement, plan.exchange_phases, kernel_plan,
                                                          CODE_BASE, *device_tiles, false);
  if (!lowering) return std::unexpected(PackageBuildError(lowering.error()));
  // A provisional start with 4-byte alignment. The allocation in `lay_out_support_memory` asks for
  // 8 and may choose another address, so code emitted for this one must not be kept.
  const auto code_address = runtime->map.next_free(CODE_BASE, CODE_BASE, EXECUTABLE_END, 4, "generated tile programs");
  if (!code_address) return std::unexpected(PackageBuildError(code_address.error()));
  // The braces bundle pointers to locals of this function, which stay alive for the whole call.
  const auto code_bytes =
      size_tile_code({&*lowering, &linked->symbols, &host->plan, *code_address, run_invocations,
                      {&program, plan.exchange_phases, samples->base}},
                     *logical_of);
  if (!code_bytes) return std::unexpected(code_bytes.error());

  const SupportSizes sizes{.linked_end = runtime->linked_end,
                           .profile_bytes = samples->bytes,
                           .host_code_base = host->base,
                           .host_code_bytes = host->bytes,
                           .host_programs = host->allocation,
                           .host_data_bytes = host->plan.data_bytes,
                           .generated_code_bytes = *code_bytes,
                           .provisional_code_address = *code_address,
                           .exchange_table_bytes = *table_bytes};
  auto support = lay_out_support_memory(runtime->map, linked->segments, sizes);
  if (!support) return std::unexpected(std::move(support.error()));

  // The provisional bindings, the host plan and the lowering are left out because they carry
  // provisional addresses. The link, map and numbering are moved only here, as the steps above
  // still read them.
  return SizingPass{.topology = std::move(*topology),
                    .device_tiles = *device_tiles,
                    .logical_of = std::move(*logical_of),
                    .retained = std::move(retained),
                    .linked = std::move(*linked),
                    .map = std::move(runtime->map),
                    .host_code_base = host->base,
                    .host_code_bytes = host->bytes,
                    .generated_code_bytes = *code_bytes,
                    .profile_samples = *samples,
                    .support = std::move(*support)};
}

}  // namespace zur_codegen::package::assembly
