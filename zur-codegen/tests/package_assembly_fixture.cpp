/*
 * Takes a low program through placement, exchange lowering, kernel collection, planning and
 * compilation, and records what a piece of code logs as parsed JSON. placed_candidate places the
 * program and passes both on to candidate, which ends by asking compiled_objects for the object
 * files. Compiled objects and the two ready-made candidates sit in function-local statics, so
 * later callers in the process share them read-only. json_events redirects the process's logging
 * while its callback runs, and events_named and finished_phases then narrow down the events it
 * returned.
 */
#include "zur-codegen/tests/package_assembly_fixture.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "zur-codegen/exchange/lower_exchanges_cached.hpp"
#include "zur-codegen/kernel/specialization/kernel_inventory.hpp"
#include "zur-codegen/package/z600_tile_order.hpp"
#include "zur-codegen/place/place_with_offset.hpp"
#include "zur-codegen/tests/exchange_fixture.hpp"
#include "zur-codegen/tests/kernel_toolchain_support.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/error.hpp"
#include "zur-common/log.hpp"
#include "zur-common/testing/fake_sdk.hpp"
#include "zur-common/testing/scratch.hpp"

namespace assembly_fixture {

using zur_common::testing::JsonValue;

const kernel_toolchain::Objects& compiled_objects(const zur_codegen::kernel::build::KernelBuildPlan& plan) {
  static std::mutex mutex;
  static zur_common::testing::ScratchDir scratch;
  static std::map<std::string, kernel_toolchain::Objects> built;
  // Held across lookup and compilation, so a second thread wanting the same plan waits for the
  // first result instead of compiling again.
  std::lock_guard lock(mutex);
  // The key is the printed form of the compilations alone: two plans that differ elsewhere share
  // one entry.
  const std::string key = zur_common::debug_string(plan.compilations);
  auto found = built.find(key);
  if (found == built.end()) {
    // Has to stay in scope until compile_plan returns, so that the compilation runs with the cache
    // directory set.
    zur_common::testing::EnvOverride cache("ZUR_KERNEL_CACHE", (scratch.path() / "cache").native());
    const zur_elf::Toolchain toolchain = zur_elf::Toolchain::from_sdk(zur_common::testing::built_sdk());
    kernel_toolchain::Objects objects = kernel_toolchain::compile_plan(toolchain, plan);
    // One object more than the compilations, for the runtime: a plan with three compilations must
    // give four.
    ZUR_ASSERT(objects.size() == plan.compilations.size() + 1, "the runtime and kernels compile");
    found = built.emplace(key, std::move(objects)).first;
  }
  // The reference outlives the lock: inserting into a std::map moves no existing entry, and
  // nothing here erases one.
  return found->second;
}

Candidate candidate(zur_codegen::low::LowProgram program, zur_codegen::place::Placement placement) {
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
  // A copy of the shared entry, so moving it into the candidate below leaves the map's objects
  // intact.
  kernel_toolchain::Objects objects = compiled_objects(*kernel_plan);
  // The program and placement are given up only here, after lowering and collection have read
  // them.
  return Candidate{ScheduledPlan{std::move(program), std::move(placement), std::move(lowered->phases), std::move(recipes)},
                   std::move(*kernel_plan), std::move(objects)};
}

Candidate placed_candidate(zur_codegen::low::LowProgram program) {
  auto placement = zur_codegen::place::place_with_offset(program, kValidationRanges, 0);
  ZUR_ASSERT(placement.has_value(), "the candidate places");
  return candidate(std::move(program), std::move(*placement));
}

zur_codegen::low::LowProgram quiet_program() {
  exchange_fixture::ProgramBuilder b(2);
  b.bytes(0, 256, std::nullopt);
  b.bytes(1, 256, std::nullopt);
  return b.program();
}

zur_codegen::low::LowProgram hosted_program() {
  namespace lg = zur_codegen::low::graph;
  using exchange_fixture::ProgramBuilder;
  ProgramBuilder b(2);
  const auto out0 = b.bytes(0, 4096, std::nullopt);
  const auto in0 = b.bytes(0, 4096, std::nullopt);
  const auto out1 = b.bytes(1, 4096, std::nullopt);
  const auto in1 = b.bytes(1, 4096, std::nullopt);
  // Both directions belong to one phase; in0 is bound to neither an input nor an output.
  b.phase({ProgramBuilder::exchange(b.whole(out0), {b.whole(in1)}),
           ProgramBuilder::exchange(b.whole(out1), {b.whole(in0)})});
  using zur_codegen::graph::GraphInputKind;
  b.graph().inputs = {
      lg::ProgramInput{"x", zur_codegen::mid::MidValueId{0}, GraphInputKind::Host, {lg::BlockValueId{out0}}},
      lg::ProgramInput{"w", zur_codegen::mid::MidValueId{1}, GraphInputKind::Parameter, {lg::BlockValueId{out1}}}};
  b.graph().outputs = {lg::ValueBlocks{{lg::BlockValueId{in1}}, zur_codegen::mid::MidValueId{2}}};
  return b.program();
}

const Candidate& hosted() {
  static const Candidate c = placed_candidate(hosted_program());
  return c;
}
const Candidate& quiet() {
  static const Candidate c = placed_candidate(quiet_program());
  return c;
}

std::vector<JsonValue> json_events(std::string_view filter, const std::function<void()>& run) {
  std::ostringstream sink;
  const auto parsed = zur_common::log::Filter::parse(filter);
  ZUR_ASSERT(parsed.has_value(), "the test's log filter parses");
  zur_common::log::install({*parsed, zur_common::log::Format::Json}, &sink);
  run();
  // Must come before the return, because the logger was given a pointer to the local sink.
  zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Text}, nullptr);
  std::vector<JsonValue> events;
  std::istringstream in(sink.str());
  for (std::string line; std::getline(in, line);) events.push_back(JsonValue::parse(line));
  return events;
}

std::vector<JsonValue> events_named(const std::vector<JsonValue>& events, std::string_view message) {
  std::vector<JsonValue> named;
  for (const JsonValue& event : events) {
    if (event["fields"]["message"] == message) named.push_back(event);
  }
  return named;
}

std::vector<std::string> finished_phases(const std::vector<JsonValue>& events) {
  std::vector<std::string> phases;
  for (const JsonValue& event : events_named(events, "package build phase finished")) {
    // The logged value carries its own quotes, so the 14 characters of a quoted link_runtime
    // become the 12 between them. Failed phases are listed too, since success is not looked at.
    const std::string quoted = event["fields"]["phase"].as_string();
    phases.push_back(quoted.substr(1, quoted.size() - 2));
  }
  return phases;
}

}  // namespace assembly_fixture
