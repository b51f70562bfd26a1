// Candidates for package assembly as candidate validation hands them over:
// a placed program with its exchanges lowered on the topology of the Z600
// tile order (its `ScheduledPlan`), its kernel build plan, and the stand-in
// runtime and kernels of `device/` compiled by the stand-in SDK in the build
// tree, runtime object first. Small hand-made programs and the placed smoke
// programs both go through the same chain. Aborts when a stage before the
// assembly fails, since every check depends on it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <functional>
#include <sstream>
#include <string_view>

#include "zur-codegen/exchange/lower_exchanges_cached.hpp"
#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/kernel/specialization/kernel_inventory.hpp"
#include "zur-codegen/package/validation/scheduled_plan.hpp"
#include "zur-codegen/package/z600_tile_order.hpp"
#include "zur-codegen/place/place_with_offset.hpp"
#include "zur-codegen/tests/exchange_fixture.hpp"
#include "zur-codegen/tests/kernel_toolchain_support.hpp"
#include "zur-common/log.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/error.hpp"
#include "zur-common/testing/fake_sdk.hpp"
#include "zur-common/testing/scratch.hpp"

namespace assembly_fixture {

using zur_codegen::package::validation::ScheduledPlan;

// The usable SRAM ranges candidate validation places into.
inline const std::vector<std::pair<std::uint32_t, std::uint32_t>> kValidationRanges = {{0x50000, 0x58000},
                                                                                      {0x586E0, 0xE7BB0}};

struct Candidate {
  ScheduledPlan plan;
  zur_codegen::kernel::build::KernelBuildPlan kernel_plan;
  kernel_toolchain::Objects objects;
};

// The runtime object followed by the plan's kernel objects, compiled once
// per distinct plan into a kernel cache that lives as long as the process.
inline const kernel_toolchain::Objects& compiled_objects(const zur_codegen::kernel::build::KernelBuildPlan& plan) {
  static std::mutex mutex;
  static zur_common::testing::ScratchDir scratch;
  static std::map<std::string, kernel_toolchain::Objects> built;
  std::lock_guard lock(mutex);
  const std::string key = zur_common::debug_string(plan.compilations);
  auto found = built.find(key);
  if (found == built.end()) {
    zur_common::testing::EnvOverride cache("ZUR_KERNEL_CACHE", (scratch.path() / "cache").native());
    const zur_elf::Toolchain toolchain = zur_elf::Toolchain::from_sdk(zur_common::testing::built_sdk());
    kernel_toolchain::Objects objects = kernel_toolchain::compile_plan(toolchain, plan);
    ZUR_ASSERT(objects.size() == plan.compilations.size() + 1, "the runtime and kernels compile");
    found = built.emplace(key, std::move(objects)).first;
  }
  return found->second;
}

// Validation's chain from a placed program: exchanges lowered into a fresh
// recipe cache that the plan keeps, kernels collected tile by tile and
// planned, objects compiled.
inline Candidate candidate(zur_codegen::low::LowProgram program, zur_codegen::place::Placement placement) {
  using namespace zur_codegen;
  const auto topology = zur_exchange::Topology::create(package::z600_tile_order(program.graph->tile_count));
  ZUR_ASSERT(topology.has_value(), "the Z600 tile order makes a topology");
  exchange::reuse::ExchangeScheduleCache recipes;
  auto lowered = exchange::lower_exchanges_cached(program, placement, *topology, false, recipes);
  ZUR_ASSERT(lowered.has_value(), "the candidate's exchanges lower");

  kernel::specialization::KernelInventory inventory;
  for (const low::TileWorkList& tile : program.tiles) {
    const bool collected = inventory.collect(program, tile).has_value();
    ZUR_ASSERT(collected, "the candidate's kernels collect");
  }
  auto kernel_plan = kernel::build::KernelBuildPlan::from_inventory(inventory);
  ZUR_ASSERT(kernel_plan.has_value(), "the candidate's kernels plan");
  kernel_toolchain::Objects objects = compiled_objects(*kernel_plan);
  return Candidate{ScheduledPlan{std::move(program), std::move(placement), std::move(lowered->phases), std::move(recipes)},
                   std::move(*kernel_plan), std::move(objects)};
}

// The same after placing the program into the validation ranges at offset 0.
inline Candidate placed_candidate(zur_codegen::low::LowProgram program) {
  auto placement = zur_codegen::place::place_with_offset(program, kValidationRanges, 0);
  ZUR_ASSERT(placement.has_value(), "the candidate places");
  return candidate(std::move(program), std::move(*placement));
}

// Two tiles and a shard each, nothing exchanged, nothing bound for the host.
inline zur_codegen::low::LowProgram quiet_program() {
  exchange_fixture::ProgramBuilder b(2);
  b.bytes(0, 256, std::nullopt);
  b.bytes(1, 256, std::nullopt);
  return b.program();
}

// Two tiles swap 4 KiB each way; tile 0's outgoing shard is the host input
// "x", tile 1's the parameter "w", and what tile 1 receives is the output.
inline zur_codegen::low::LowProgram hosted_program() {
  namespace lg = zur_codegen::low::graph;
  using exchange_fixture::ProgramBuilder;
  ProgramBuilder b(2);
  const auto out0 = b.bytes(0, 4096, std::nullopt);
  const auto in0 = b.bytes(0, 4096, std::nullopt);
  const auto out1 = b.bytes(1, 4096, std::nullopt);
  const auto in1 = b.bytes(1, 4096, std::nullopt);
  b.phase({ProgramBuilder::exchange(b.whole(out0), {b.whole(in1)}),
           ProgramBuilder::exchange(b.whole(out1), {b.whole(in0)})});
  using zur_codegen::graph::GraphInputKind;
  b.graph().inputs = {
      lg::ProgramInput{"x", zur_codegen::mid::MidValueId{0}, GraphInputKind::Host, {lg::BlockValueId{out0}}},
      lg::ProgramInput{"w", zur_codegen::mid::MidValueId{1}, GraphInputKind::Parameter, {lg::BlockValueId{out1}}}};
  b.graph().outputs = {lg::ValueBlocks{{lg::BlockValueId{in1}}, zur_codegen::mid::MidValueId{2}}};
  return b.program();
}

// The two candidates, built and placed once per test process.
inline const Candidate& hosted() {
  static const Candidate c = placed_candidate(hosted_program());
  return c;
}
inline const Candidate& quiet() {
  static const Candidate c = placed_candidate(quiet_program());
  return c;
}

// The JSON events `run` logs under the filter directives `filter`; logging
// is back to its default afterwards.
inline std::vector<nlohmann::json> json_events(std::string_view filter, const std::function<void()>& run) {
  std::ostringstream sink;
  const auto parsed = zur_common::log::Filter::parse(filter);
  ZUR_ASSERT(parsed.has_value(), "the test's log filter parses");
  zur_common::log::install({*parsed, zur_common::log::Format::Json}, &sink);
  run();
  zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Text}, nullptr);
  std::vector<nlohmann::json> events;
  std::istringstream in(sink.str());
  for (std::string line; std::getline(in, line);) events.push_back(nlohmann::json::parse(line));
  return events;
}

// The events with message `message`, in order.
inline std::vector<nlohmann::json> events_named(const std::vector<nlohmann::json>& events, std::string_view message) {
  std::vector<nlohmann::json> named;
  for (const nlohmann::json& event : events) {
    if (event["fields"]["message"] == message) named.push_back(event);
  }
  return named;
}

// The `phase` of every "package build phase finished" event, in order.
inline std::vector<std::string> finished_phases(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> phases;
  for (const nlohmann::json& event : events_named(events, "package build phase finished")) {
    const std::string quoted = event["fields"]["phase"];
    phases.push_back(quoted.substr(1, quoted.size() - 2));
  }
  return phases;
}

}  // namespace assembly_fixture
