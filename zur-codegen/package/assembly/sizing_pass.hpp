// The sizing pass of package assembly: on the candidate's provisional
// addresses (the placement validation made, exchange tables from the start
// of the second executable region, code after the host programs) it links
// the runtime, measures the exchange tables, host programs and generated
// code of every physical tile, and reserves room for each in the tile memory
// map that stands for every tile. What it leaves of the data range is where
// the final pass places the tensors.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "zur-codegen/emit/runtime_routines.hpp"
#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/memory/tile_memory_map.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"
#include "zur-codegen/package/assembly/cycle_profiling.hpp"
#include "zur-codegen/package/assembly/support_memory.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/package/validation/scheduled_plan.hpp"
#include "zur-elf/linked_image.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_codegen::package::assembly {

// What the final pass builds on and checks against.
struct SizingPass {
  // The program's logical tiles on their physical tiles.
  zur_exchange::Topology topology;
  // Every physical tile of the device.
  std::uint16_t device_tiles = 0;
  // Entry p: the logical tile physical tile p runs.
  std::vector<std::uint16_t> logical_of;
  std::vector<std::string> retained;
  // The package-wide link: logical tile 0, program and staging address 0.
  zur_elf::LinkedImage linked;
  memory::TileMemoryMap map;
  std::uint32_t host_code_base = 0;
  // Room of the host programs.
  std::uint32_t host_code_bytes = 0;
  // Room of every tile's generated code.
  std::uint32_t generated_code_bytes = 0;
  // The cycle profile's sample area; none without profiling.
  ProfileSamples profile_samples;
  SupportMemory support;
};

// Steps in order, the first failure ending the pass: program topology,
// retained routines, phase "link_runtime", runtime memory, exchange table
// size and budget, cycle profile samples, logical tiles of the device, provisional bindings, host
// programs, phase "size_tile_code", support memory.
std::expected<SizingPass, PackageBuildError> run_sizing_pass(const validation::ScheduledPlan& plan,
                                                             const mid::PipelineConfig& config,
                                                             std::span<const std::vector<std::uint8_t>> objects,
                                                             const kernel::build::KernelBuildPlan& kernel_plan,
                                                             std::uint32_t run_invocations);

}  // namespace zur_codegen::package::assembly
