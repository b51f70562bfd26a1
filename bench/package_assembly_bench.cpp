// Package assembly of the placed gemm-smoke program at 1,472 tiles (its
// output-transpose phase 1 emptied, which the exchange scheduler cannot take
// in reasonable time), as candidate validation runs it: exchanges lowered on
// the Z600 tile order, kernels planned and compiled with the device runtime
// by the stand-in SDK of the build tree, then `build_package_from_objects`
// measured whole. Each assembly starts from a fresh copy of the candidate;
// the counters give every phase's milliseconds per assembly, from the
// "package build phase finished" events.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zur-codegen/exchange/lower_exchanges_cached.hpp"
#include "zur-codegen/kernel/build/compile_kernel_objects.hpp"
#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/kernel/specialization/kernel_inventory.hpp"
#include "zur-codegen/package/build_package_from_objects.hpp"
#include "zur-codegen/package/z600_tile_order.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"
#include "zur-common/error.hpp"
#include "zur-common/log.hpp"
#include "zur-common/testing/json_value.hpp"
#include "zur-elf/file_bytes.hpp"
#include "zur-elf/toolchain.hpp"

namespace package_assembly_bench {

namespace {

using namespace zur_codegen;

// Inputs of an assembly, prepared once and then shared as constants. The benchmark copies `plan`
// for each iteration and passes the other two members by reference. `objects` keeps the device
// runtime first, followed by the kernel objects in the order the compile step returned them.
struct AssemblyCandidate {
  package::validation::ScheduledPlan plan;
  kernel::build::KernelBuildPlan kernel_plan;
  std::vector<std::vector<std::uint8_t>> objects;
};

// The function-local static runs the lowering and compilation on the first call only; later calls
// return the same object, so callers must not expect a fresh one.
const AssemblyCandidate& gemm_smoke_candidate() {
  static const AssemblyCandidate candidate = [] {
    const exchange_smoke::PlacedProgram& placed = exchange_smoke::placed_emptied(exchange_smoke::Workload::Gemm, 1472, 1);
    const auto topology = zur_exchange::Topology::create(package::z600_tile_order(1472));
    ZUR_ASSERT(topology.has_value(), "the Z600 tile order makes a topology");
    // Lowering receives this cache by reference, and it then moves into the plan together with the
    // phases, so assembly gets both from the same lowering.
    exchange::reuse::ExchangeScheduleCache recipes;
    auto lowered = exchange::lower_exchanges_cached(placed.program, placed.placement, *topology, false, recipes);
    ZUR_ASSERT(lowered.has_value(), "gemm-smoke's exchanges lower");

    // One inventory gathers the kernels of all tiles, so the build plan made from it covers the
    // whole program and not a single tile.
    kernel::specialization::KernelInventory inventory;
    for (const low::TileWorkList& tile : placed.program.tiles) {
      // The collecting call stands outside the assertion because it changes the inventory; the
      // assertion only looks at the result.
      const bool collected = inventory.collect(placed.program, tile).has_value();
      ZUR_ASSERT(collected, "gemm-smoke's kernels collect");
    }
    auto kernel_plan = kernel::build::KernelBuildPlan::from_inventory(inventory);
    ZUR_ASSERT(kernel_plan.has_value(), "gemm-smoke's kernels plan");

    const std::filesystem::path device = std::filesystem::path(ZUR_HAND_PACKAGE_SOURCE_DIR) / "device";
    const zur_elf::Toolchain toolchain = zur_elf::Toolchain::from_sdk(std::filesystem::path(ZUR_BENCH_BINARY_DIR) / "sdk");
    auto runtime = toolchain.compile(device / "static_runtime.S", "static_runtime", {});
    ZUR_ASSERT(runtime.has_value(), "the device runtime compiles");
    auto runtime_object = zur_elf::read_file_bytes(runtime->object);
    ZUR_ASSERT(runtime_object.has_value(), "the runtime object reads");
    auto kernels = kernel::build::compile_kernel_objects(toolchain, device, kernel_plan->compilations);
    ZUR_ASSERT(kernels.has_value(), "gemm-smoke's kernels compile");
    std::vector<std::vector<std::uint8_t>> objects = {std::move(*runtime_object)};
    objects.insert(objects.end(), kernels->begin(), kernels->end());

    // `placed` is a constant reference to a program owned elsewhere, so its parts are copied,
    // while the local results are moved. The kernel plan can move only now, after its compilations
    // have been compiled.
    return AssemblyCandidate{
        package::validation::ScheduledPlan{placed.program, placed.placement, std::move(lowered->phases),
                                           std::move(recipes)},
        std::move(*kernel_plan), std::move(objects)};
  }();
  return candidate;
}

void BM_PackageAssemblyGemmSmoke1472(benchmark::State& state) {
  const AssemblyCandidate& candidate = gemm_smoke_candidate();
  // Sums run over all iterations and are divided only when the counters are set.
  std::map<std::string, double> phase_ms;
  std::ostringstream sink;
  // Package messages pass from info level up and everything else from warn, which limits the
  // logging that falls inside the timed call.
  const auto filter = zur_common::log::Filter::parse("warn,zur_codegen::package=info");
  const mid::PipelineConfig config(1472);
  for (auto _ : state) {
    state.PauseTiming();
    package::validation::ScheduledPlan plan = candidate.plan;
    // Emptying the sink keeps the previous iteration's events from being added a second time.
    sink.str("");
    zur_common::log::install({*filter, zur_common::log::Format::Json}, &sink);
    state.ResumeTiming();
    auto built = package::build_package_from_objects(plan, config, candidate.objects, candidate.kernel_plan, 1);
    state.PauseTiming();
    // The logger holds a pointer to the local `sink`, so it is detached right after the build,
    // before the failure branch can leave the loop and the function.
    zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Text}, nullptr);
    if (!built) {
      state.SkipWithError(built.error().message().c_str());
      break;
    }
    std::istringstream lines(sink.str());
    for (std::string line; std::getline(lines, line);) {
      const auto event = zur_common::testing::JsonValue::parse(line);
      if (event["fields"]["message"] != "package build phase finished") continue;
      const std::string& phase = event["fields"]["phase"].as_string();
      // The phase text arrives with a quote character at each end, which `substr` drops: a value
      // of ten characters keeps its middle eight. The elapsed time is also logged as text, hence
      // `stod`.
      phase_ms[phase.substr(1, phase.size() - 2)] += std::stod(event["fields"]["elapsed_ms"].as_string());
    }
    benchmark::DoNotOptimize(built->first);
    state.ResumeTiming();
  }
  for (const auto& [phase, ms] : phase_ms) {
    // `kAvgIterations` divides the sum by the iteration count: 30 ms and 34 ms in two assemblies
    // are reported as 32.
    state.counters[phase + "_ms"] = benchmark::Counter(ms, benchmark::Counter::kAvgIterations);
  }
}
// The fixed count of two replaces the library's own search for an iteration count, which bounds
// the run time of these long assemblies.
BENCHMARK(BM_PackageAssemblyGemmSmoke1472)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

}  // namespace package_assembly_bench
