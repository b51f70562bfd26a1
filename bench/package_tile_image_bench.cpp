// One tile image as package assembly builds it for each of the 1,472 tiles:
// the stand-in runtime and a small plan's kernels linked with the tile's own
// runtime symbols, then the image's pieces. `BM_BuildTileImage/0` links them
// whole for each tile; `/1` links from the one link prepared for every tile,
// as assembly does. The objects are
// compiled once by the stand-in SDK of the build tree (served from the kernel
// cache after the first run).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zur-codegen/emit/generated_program.hpp"
#include "zur-codegen/kernel/build/compile_kernel_objects.hpp"
#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/kernel/specialization/kernel_inventory.hpp"
#include "zur-codegen/package/build_tile.hpp"
#include "zur-codegen/package/runtime_link.hpp"
#include "zur-elf/file_bytes.hpp"
#include "zur-elf/toolchain.hpp"

namespace package_tile_image_bench {

namespace {

namespace fs = std::filesystem;
namespace build = zur_codegen::kernel::build;

struct TileImageInputs {
  build::KernelBuildPlan plan;
  std::vector<std::vector<std::uint8_t>> objects;
  std::vector<std::string> retained = {"tarnwick_static_complete",
                                       "tarnwick_static_worker_barrier",
                                       "tarnwick_static_patch_row",
                                       "static_patch_repeat_tables",
                                       "static_patch_repeat_arithmetic",
                                       "tarnwick_static_host_run",
                                       "tarnwick_static_repeat_call",
                                       "static_copy_u32",
                                       "copy_u64"};
};

// Empty objects when the SDK or a compilation fails; the benchmark then skips.
TileImageInputs compile_inputs() {
  TileImageInputs inputs;
  const fs::path devices = fs::path(ZUR_HAND_PACKAGE_SOURCE_DIR) / "device";
  const zur_elf::Toolchain toolchain = zur_elf::Toolchain::from_sdk(fs::path(ZUR_BENCH_BINARY_DIR) / "sdk");
  zur_codegen::kernel::specialization::KernelInventory inventory;
  inventory.symbols = {"fill_zero_u64", "gelu_f8", "add_f16"};
  auto plan = build::KernelBuildPlan::from_inventory(inventory);
  if (!plan) return inputs;
  inputs.plan = std::move(*plan);
  const std::vector<std::string> no_defines;
  auto runtime = toolchain.compile(devices / "static_runtime.S", "static_runtime", no_defines);
  if (!runtime) return inputs;
  auto runtime_object = zur_elf::read_file_bytes(runtime->object);
  auto kernels = build::compile_kernel_objects(toolchain, devices, inputs.plan.compilations);
  if (!runtime_object || !kernels) return inputs;
  inputs.objects.push_back(std::move(*runtime_object));
  inputs.objects.insert(inputs.objects.end(), kernels->begin(), kernels->end());
  return inputs;
}

void BM_BuildTileImage(benchmark::State& state) {
  static const TileImageInputs inputs = compile_inputs();
  if (inputs.objects.empty()) {
    state.SkipWithError("the stand-in runtime or kernels did not compile");
    return;
  }
  const std::optional<zur_elf::PreparedLink> prepared =
      state.range(0) != 0
          ? zur_codegen::package::prepare_runtime_link(inputs.objects, inputs.plan.compilations, inputs.retained)
          : std::nullopt;
  const zur_codegen::package::TileImageContext context{
      inputs.objects, inputs.plan.compilations, inputs.retained, 0x64000, 0x50180, prepared ? &*prepared : nullptr};
  zur_codegen::emit::GeneratedProgram program;
  program.code.assign(4096, 0);
  for (std::uint32_t row = 0; row < 16; ++row)
    program.rows.push_back({std::vector<std::uint32_t>(64, row), 0x70000 + row * 0x100});
  const std::vector<zur_package::Segment> host = {{0x6C000, 256, 5, std::vector<std::uint8_t>(256, 1)}};

  std::uint32_t tile = 0;
  for (auto _ : state) {
    auto image = zur_codegen::package::build_tile(tile, tile, program, host, context);
    if (!image) {
      state.SkipWithError(image.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(image);
    tile = (tile + 1) % 1472;
  }
  state.counters["tiles"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildTileImage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace package_tile_image_bench
