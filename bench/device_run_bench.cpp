// The whole device run of a compiled package on the executing simulated
// device, as the program does it: open and configure the device, load the
// bootloader and the tile images, send the weights with "initialize" and the
// inputs with "run", and collect the output image. gemm-smoke runs at 64 and
// at 1,472 tiles, gemm-benchmark with its default shape at 1,472 tiles. Each
// package is compiled once, outside the timed loop (at 1,472 tiles without
// search steps: it compiles for minutes). The argument is the thread count of
// the tile tasks (0: the pool's default). The counter "tile_cycles" is the
// simulated cycles of every tile of the package per second of the device run,
// "tile_cycles_in_run" the same cycles per second of the "run" call alone.
// BM_SavedPackageDeviceRun runs a package written earlier (the path in
// ZUR_BENCH_DEVICE_PACKAGE, e.g. siglip-vit-benchmark at 1,472 tiles, which
// compiles for minutes) with fixed pseudo-random weights and inputs. The
// counter "run_s" is the wall time of the "run" call (the host waits at most
// 10 s for each of its phases by default), "output_fnv1a" a hash of the
// output bytes to compare two builds of the device by.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/arguments.hpp"
#include "quorvel/diagnostic/pack_bindings.hpp"
#include "quorvel/startup_values.hpp"
#include "quorvel/workload_graph.hpp"
#include "zur-codegen/package/build_package.hpp"
#include "zur-package/application.hpp"
#include "zur-common/file_descriptor.hpp"
#include "zur-runtime/runtime.hpp"
#include "zur-runtime/tracing.hpp"
#include "zur-sim/device/simulated_device.hpp"

namespace device_run_bench {

namespace {

namespace fs = std::filesystem;
using zur_codegen::package::CompiledPackage;

struct GemmSmokeRun {
  CompiledPackage package;
  std::vector<std::uint8_t> weights;
  std::vector<std::uint8_t> inputs;
  std::vector<std::uint8_t> bootloader;
};

// gemm-smoke's "left" one-hot per row, every other input from the five exact values.
std::optional<quorvel::diagnostic::PackedImages> smoke_images(const CompiledPackage& package) {
  constexpr float kValues[5] = {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f};
  quorvel::diagnostic::HostValueMap values;
  for (const auto& tensor : package.inputs) {
    const std::uint64_t n = quorvel::diagnostic::element_count(tensor.shape);
    std::vector<float> data(n);
    for (std::uint64_t e = 0; e < n; ++e) {
      const auto i = static_cast<std::uint32_t>(e);
      const std::uint64_t width = tensor.shape.back();
      if (tensor.name == "left" && tensor.shape.size() == 3) {
        const std::uint32_t g = i >> 6;
        const std::uint32_t c = g % tensor.shape[1] + 7 * (g / tensor.shape[1]);
        data[e] = ((i ^ c) & 63) == 0 ? 1.0f : 0.0f;
      } else {
        data[e] = kValues[(e % width + 3 * (e / width)) % 5];
      }
    }
    values[tensor.value] = quorvel::diagnostic::HostTensor{tensor.shape, std::move(data)};
  }
  auto packed = quorvel::diagnostic::pack_inputs(package.application, package.inputs, values);
  if (!packed) return std::nullopt;
  return std::move(*packed);
}

// Compiled with the program's defaults; nullptr (and a message) on failure.
std::unique_ptr<GemmSmokeRun> compile_gemm(quorvel::Workload workload, std::uint32_t tiles, std::string& error) {
  const fs::path sdk = fs::path(ZUR_BENCH_BINARY_DIR) / "sdk";
  const fs::path source = ZUR_HAND_PACKAGE_SOURCE_DIR;
  quorvel::Arguments arguments;
  arguments.sdk = sdk;
  arguments.workload = workload;
  arguments.tiles = tiles;
  if (tiles == 1472) arguments.optimization_steps = 0;
  arguments.runtime_source = source / "device/static_runtime.S";
  const auto values = quorvel::derive_startup_values(arguments);
  if (!values) {
    error = values.error().message;
    return nullptr;
  }
  zur_codegen::mid::PipelineConfig pipeline(values->tile_count);
  auto graph = quorvel::build_workload_graph(arguments, *values, pipeline);
  if (!graph) {
    error = graph.error().message;
    return nullptr;
  }
  pipeline.optimization_steps = arguments.optimization_steps;
  const zur_codegen::package::PackageConfig config{.toolchain = zur_elf::Toolchain::from_sdk(sdk),
                                                   .runtime_source = values->runtime_source,
                                                   .runtime_directory = source / "device",
                                                   .pipeline = std::move(pipeline),
                                                   .tile_mapping = std::nullopt,
                                                   .run_invocations = 1};
  auto package = zur_codegen::package::build_package(*graph, config);
  if (!package) {
    error = package.error().message();
    return nullptr;
  }
  auto images = smoke_images(*package);
  if (!images) {
    error = "packing the inputs failed";
    return nullptr;
  }
  std::ifstream file(values->bootloader, std::ios::binary);
  std::vector<std::uint8_t> bootloader{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  return std::make_unique<GemmSmokeRun>(
      GemmSmokeRun{std::move(*package), std::move(images->weights), std::move(images->inputs), std::move(bootloader)});
}

// Open, load, "initialize" and "run"; the output image, or an error text.
// `run_seconds` grows by the wall time of the "run" call, from its inputs to its output.
std::expected<std::vector<std::uint8_t>, std::string> device_run(const GemmSmokeRun& smoke, const std::string& path,
                                                                 double& run_seconds) {
  const std::vector<std::uint8_t> capture{'Z', 'U', 'R', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0};
  const auto& application = smoke.package.application;
  auto runtime = zur_runtime::Runtime::open(path, capture);
  if (!runtime) return std::unexpected(runtime.error().message());
  if (auto loaded = runtime->load(application, smoke.bootloader, application.host_exchange.initial_mark); !loaded) {
    return std::unexpected(loaded.error().message());
  }
  auto session = runtime->host_session(application);
  if (!session) return std::unexpected(session.error().message());
  // A benchmark times a slow phase rather than failing it.
  session->set_poll_timeout(std::chrono::minutes(10));
  if (auto started = session->start(); !started) return std::unexpected(started.error().message());
  auto initialize = session->invoke_streaming_deferred("initialize", smoke.weights);
  if (!initialize) return std::unexpected(initialize.error().message());
  if (auto collected = session->collect(*initialize); !collected) return std::unexpected(collected.error().message());
  const auto started = std::chrono::steady_clock::now();
  auto run = session->invoke_streaming_deferred("run", smoke.inputs);
  if (!run) return std::unexpected(run.error().message());
  auto output = session->finish(*run);
  if (!output) return std::unexpected(output.error().message());
  run_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return std::move(*output);
}

void run_gemm(benchmark::State& state, const GemmSmokeRun* smoke, const std::string& error) {
  if (!smoke) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string path = state.range(0) == 0 ? "sim:z600" : fmt::format("sim:z600,threads={}", state.range(0));
  zur_sim::device::register_simulated_backend();
  double tile_cycles = 0;
  double run_seconds = 0;
  for (auto _ : state) {
    // A fresh device per run, as a new process would get.
    const auto device = std::make_shared<zur_sim::device::SimulatedDevice>(std::nullopt);
    zur_sim::device::install_device(device);
    auto output = device_run(*smoke, path, run_seconds);
    if (!output) {
      state.SkipWithError(output.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(output->data());
    // What the run computed, to compare two builds of the device by.
    std::uint32_t hash = 2166136261u;
    for (const std::uint8_t byte : *output) hash = (hash ^ byte) * 16777619u;
    state.counters["output_fnv1a"] = hash;
    for (const auto& image : smoke->package.application.tiles) {
      tile_cycles += static_cast<double>(device->tile_cycles(static_cast<std::uint16_t>(image.physical_tile)));
    }
  }
  state.counters["tile_cycles"] = benchmark::Counter(tile_cycles, benchmark::Counter::kIsRate);
  if (run_seconds > 0) {
    state.counters["tile_cycles_in_run"] = tile_cycles / run_seconds;
    state.counters["run_s"] = run_seconds / static_cast<double>(state.iterations());
  }
  zur_sim::device::install_device(nullptr);
}

// The saved package of ZUR_BENCH_DEVICE_PACKAGE with fixed weights and
// inputs; nullptr (and a message) when it is unset or cannot be read.
std::unique_ptr<GemmSmokeRun> read_saved_package(std::string& error) {
  const char* path = std::getenv("ZUR_BENCH_DEVICE_PACKAGE");
  if (path == nullptr || *path == '\0') {
    error = "set ZUR_BENCH_DEVICE_PACKAGE to a package file";
    return nullptr;
  }
  auto application = zur_package::Application::read(zur_common::FileDescriptor(::open(path, O_RDONLY | O_CLOEXEC)));
  if (!application) {
    error = fmt::format("{}: {}", path, application.error().message());
    return nullptr;
  }
  auto run = std::make_unique<GemmSmokeRun>();
  const auto values_of = [&](std::string_view call_name) {
    std::uint64_t bytes = 0;
    for (const auto& call : application->host_exchange.calls) {
      if (call.name != call_name) continue;
      for (const auto& slice : call.inputs) bytes = std::max(bytes, slice.host_offset + slice.length);
    }
    // Every byte in [0x20, 0x3c): F16 and F8 values of moderate size, none
    // of them infinite or NaN.
    std::vector<std::uint8_t> values(bytes);
    std::uint32_t state = 1;
    for (std::uint8_t& byte : values) {
      state = state * 1664525u + 1013904223u;
      byte = static_cast<std::uint8_t>(0x20 + (state >> 24) % 0x1C);
    }
    return values;
  };
  run->weights = values_of("initialize");
  run->inputs = values_of("run");
  run->package.application = std::move(*application);
  // With SPDLOG_LEVEL set (e.g. "warn,zur_driver=trace") the driver's waits
  // show when each phase of a call ended.
  if (std::getenv("SPDLOG_LEVEL") != nullptr) zur_runtime::init_tracing();
  std::ifstream file(fs::path(ZUR_BENCH_BINARY_DIR) / "sdk/bin/zur/tile_bootloader_cc_zur21.elf", std::ios::binary);
  run->bootloader.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return run;
}

void BM_SavedPackageDeviceRun(benchmark::State& state) {
  static std::string error;
  static const std::unique_ptr<GemmSmokeRun> saved = read_saved_package(error);
  run_gemm(state, saved.get(), error);
}
BENCHMARK(BM_SavedPackageDeviceRun)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GemmSmokeDeviceRun64(benchmark::State& state) {
  static std::string error;
  static const std::unique_ptr<GemmSmokeRun> smoke = compile_gemm(quorvel::Workload::GemmSmoke, 64, error);
  run_gemm(state, smoke.get(), error);
}
BENCHMARK(BM_GemmSmokeDeviceRun64)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GemmSmokeDeviceRun1472(benchmark::State& state) {
  static std::string error;
  static const std::unique_ptr<GemmSmokeRun> smoke = compile_gemm(quorvel::Workload::GemmSmoke, 1472, error);
  run_gemm(state, smoke.get(), error);
}
BENCHMARK(BM_GemmSmokeDeviceRun1472)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GemmBenchmarkDeviceRun1472(benchmark::State& state) {
  static std::string error;
  static const std::unique_ptr<GemmSmokeRun> gemm = compile_gemm(quorvel::Workload::GemmBenchmark, 1472, error);
  run_gemm(state, gemm.get(), error);
}
BENCHMARK(BM_GemmBenchmarkDeviceRun1472)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace device_run_bench
