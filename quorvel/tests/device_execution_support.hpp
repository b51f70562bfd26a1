// Helpers of the tests that execute compiled smoke packages on the simulated
// device: the packages built once per process as the program builds them, the
// GEMM smoke inputs and expected values, the host reference of a graph, and
// one whole device run (open, load, "initialize", "run", completion) on a
// fresh simulated device whose clock only moves when asked, and the exchange
// rows of a package decoded so that tests can corrupt one of their words.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorvel/diagnostic/host_tensor.hpp"
#include "quorvel/workload.hpp"
#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/package/compiled_package.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-common/error.hpp"
#include "zur-driver/tile_exception.hpp"
#include "zur-exchange/diagnostic/plan_program_diagnostic.hpp"
#include "zur-package/application.hpp"
#include "zur-sim/device/simulated_device.hpp"

namespace zur_driver {
class Device;
}  // namespace zur_driver

namespace zur_runtime {
class Runtime;
}  // namespace zur_runtime

namespace quorvel_device_test {

namespace fs = std::filesystem;
using zur_codegen::package::CompiledPackage;
using zur_codegen::package::PackageBuildError;

// Every error layer's chain on one line, outermost first.
std::string chain_text(const zur_common::Error& chain);
template <class E>
std::string chain_text(const E& error) {
  return chain_text(zur_common::chain_of(error));
}

struct SmokePackage {
  zur_codegen::graph::ComputeGraph graph;
  std::expected<CompiledPackage, PackageBuildError> package = std::unexpected(PackageBuildError::invalid("not built"));
};

const char* workload_option(quorvel::Workload workload);

// The search steps the program takes by default.
extern const std::uint64_t kProgramSearchSteps;

// The workload's package for `tiles` tiles, compiled as the program compiles
// it (the tree's device runtime, the stand-in SDK and a kernel cache private
// to this test program) with `search_steps` plan-search steps; each is
// compiled once per process.
const SmokePackage& smoke_package(quorvel::Workload workload, std::uint64_t search_steps, std::uint32_t tiles = 64);

struct SmokeImages {
  std::vector<std::uint8_t> weights;
  std::vector<std::uint8_t> inputs;
};

// The GEMM smoke rule's inputs, packed.
SmokeImages gemm_smoke_images(const CompiledPackage& package);

const zur_codegen::package::DiagnosticTensor* output_entry(const CompiledPackage& package);

// Compares the decoded "output.0" with the row of "right" each one-hot row
// of "left" selects, exactly; returns the number of checked elements.
std::expected<std::uint64_t, std::string> check_gemm_output(const CompiledPackage& package,
                                                            std::span<const std::uint8_t> output);

// The graph evaluated on the host, quantised as the package stores its values;
// the values of "output.0".
std::expected<std::vector<float>, std::string> host_reference(const zur_codegen::graph::ComputeGraph& graph,
                                                              const CompiledPackage& package,
                                                              quorvel::diagnostic::HostValueMap values);

// A tile whose supervisor did not complete, or a worker context still busy.
struct UnfinishedTile {
  std::uint16_t tile = 0;
  std::uint32_t context = 0;
  std::uint32_t state = 0;

  friend bool operator==(const UnfinishedTile&, const UnfinishedTile&) = default;
  friend std::ostream& operator<<(std::ostream& out, const UnfinishedTile& t) {
    return out << fmt::format("(tile {}, context {}, state {})", t.tile, t.context, t.state);
  }
};

struct DeviceRun {
  std::expected<std::vector<std::uint8_t>, std::string> output = std::unexpected("not run");
  // The first 16 unfinished contexts, after a run that returned its output.
  std::vector<UnfinishedTile> unfinished;
  // Supervisors that stopped at the completion label with their completion word set.
  std::size_t label_stops = 0;
  // The protocol violations the device saw.
  std::vector<std::string> violations;
  // The exchange receive error of every stopped supervisor that has one.
  std::map<std::uint16_t, zur_driver::TileExchangeReceiveError> receive_errors;
  // The first tile faults, in debug text.
  std::vector<std::string> faults;
  // Every exchange-fabric violation, in debug text.
  std::vector<std::string> exchange_violations;
  // Each tile's cycle counter at the end, in the order of the package's tile images.
  std::vector<std::uint64_t> tile_cycles;
};

// The supervisor of a tile completed when its state is 0, or when it stopped
// at the runtime's completion label (state 3, exception code 10, the label's
// address as its program counter) with the completion word of its runtime
// state set. Every worker context must be idle.
std::vector<UnfinishedTile> unfinished_contexts(const zur_driver::Device& device,
                                                const zur_package::Application& application, std::size_t& label_stops);

std::vector<std::uint8_t> file_of(const fs::path& path);

// The faults of a failed run, for the failure message.
std::string fault_text(const DeviceRun& run);

// "initialize" (when the package has weights) and "run" on a loaded device;
// the first failure ends the session.
std::expected<std::vector<std::uint8_t>, std::string> run_calls(const zur_runtime::Runtime& runtime,
                                                                const zur_package::Application& application,
                                                                std::span<const std::uint8_t> weights,
                                                                std::span<const std::uint8_t> inputs);

// Open, load and the two calls on a fresh device; after a load, the tiles'
// states are read whether the calls succeeded or not.
void run_steps(const zur_package::Application& application, std::span<const std::uint8_t> weights,
               std::span<const std::uint8_t> inputs, const std::string& path, DeviceRun& run);

// One whole run on a fresh simulated device opened with `path`.
DeviceRun run_on_device(const zur_package::Application& application, std::span<const std::uint8_t> weights,
                        std::span<const std::uint8_t> inputs, const std::string& path);

// What the program's GEMM runner printed and returned on a fresh device.
struct GemmRunnerRun {
  std::expected<void, std::string> result = std::unexpected("not run");
  std::string out;
  std::string err;
  // The tiles the device stopped, in the order it stopped them.
  std::vector<zur_sim::device::TileFault> faults;
  // The exchange receive error of every tile it stopped.
  std::map<std::uint16_t, zur_driver::TileExchangeReceiveError> receive_errors;
};

// `quorvel::run_gemm` on a fresh simulated device opened with `path`, after
// loading `application` (which may differ from the compiled package's own);
// the clock only moves when asked, so the runner's waits pass at once.
GemmRunnerRun run_gemm_on_device(const zur_package::Application& application, const CompiledPackage& compiled,
                                 const std::string& path);

// One decoded instruction of a tile's exchange row, with the row word it starts at.
struct RowInstruction {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t word = 0;
  zur_exchange::diagnostic::PlanOperation operation;
};

// Every instruction of every exchange row of the package, located through the
// rows' debug regions, in region order.
std::vector<RowInstruction> exchange_row_instructions(const zur_package::Application& application);

// A copy of the package with the word at `address` of physical tile `tile` XOR'd with `mask`.
zur_package::Application with_word_xored(zur_package::Application application, std::uint16_t tile,
                                         std::uint32_t address, std::uint32_t mask);

}  // namespace quorvel_device_test
