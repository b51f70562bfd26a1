// Candidates for package assembly as candidate validation hands them over:
// a placed program with its exchanges lowered on the topology of the Z600
// tile order (its `ScheduledPlan`), its kernel build plan, and the stand-in
// runtime and kernels of `device/` compiled by the stand-in SDK in the build
// tree, runtime object first. Small hand-made programs and the placed smoke
// programs both go through the same chain. Aborts when a stage before the
// assembly fails, since every check depends on it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/package/validation/scheduled_plan.hpp"
#include "zur-codegen/place/placement.hpp"
#include "zur-common/testing/json_value.hpp"

namespace assembly_fixture {

using zur_codegen::package::validation::ScheduledPlan;

// The usable SRAM ranges candidate validation places into.
inline const std::vector<std::pair<std::uint32_t, std::uint32_t>> kValidationRanges = {{0x50000, 0x58000},
                                                                                      {0x586E0, 0xE7BB0}};

struct Candidate {
  ScheduledPlan plan;
  zur_codegen::kernel::build::KernelBuildPlan kernel_plan;
  // kernel_toolchain::Objects: the runtime object, then the plan's kernel objects.
  std::vector<std::vector<std::uint8_t>> objects;
};

// The runtime object followed by the plan's kernel objects, compiled once
// per distinct plan into a kernel cache that lives as long as the process.
const std::vector<std::vector<std::uint8_t>>& compiled_objects(const zur_codegen::kernel::build::KernelBuildPlan& plan);

// Validation's chain from a placed program: exchanges lowered into a fresh
// recipe cache that the plan keeps, kernels collected tile by tile and
// planned, objects compiled.
Candidate candidate(zur_codegen::low::LowProgram program, zur_codegen::place::Placement placement);

// The same after placing the program into the validation ranges at offset 0.
Candidate placed_candidate(zur_codegen::low::LowProgram program);

// Two tiles and a shard each, nothing exchanged, nothing bound for the host.
zur_codegen::low::LowProgram quiet_program();

// Two tiles swap 4 KiB each way; tile 0's outgoing shard is the host input
// "x", tile 1's the parameter "w", and what tile 1 receives is the output.
zur_codegen::low::LowProgram hosted_program();

// The two candidates, built and placed once per test process.
const Candidate& hosted();
const Candidate& quiet();

// The JSON events `run` logs under the filter directives `filter`; logging
// is back to its default afterwards.
std::vector<zur_common::testing::JsonValue> json_events(std::string_view filter, const std::function<void()>& run);

// The events with message `message`, in order.
std::vector<zur_common::testing::JsonValue> events_named(const std::vector<zur_common::testing::JsonValue>& events,
                                                         std::string_view message);

// The `phase` of every "package build phase finished" event, in order.
std::vector<std::string> finished_phases(const std::vector<zur_common::testing::JsonValue>& events);

}  // namespace assembly_fixture
