/*
 * Builds smoke packages, runs them on a simulated device and gathers what tests compare: outputs,
 * faults, cycle counts and contexts left unfinished. A package comes from a cache shared by the
 * whole process, its input images are packed from it, and a run installs a fresh device, opens a
 * runtime on it, loads the application and makes the host calls. Failures along the way become
 * text in the result, so a test can still look at the device state. Further helpers check outputs
 * against host values, and decode or alter words in a package to provoke faults.
 */
#include "quorvel/tests/device_execution_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <tuple>

#include "quorvel/command_line.hpp"
#include "quorvel/diagnostic/evaluate_operations.hpp"
#include "quorvel/diagnostic/pack_bindings.hpp"
#include "quorvel/diagnostic/prepare_inputs.hpp"
#include "quorvel/gemm_smoke_values.hpp"
#include "quorvel/run_gemm.hpp"
#include "quorvel/startup_values.hpp"
#include "quorvel/tests/road_test_support.hpp"
#include "quorvel/tests/test_support.hpp"
#include "quorvel/verify_logical_output.hpp"
#include "quorvel/workload_graph.hpp"
#include "zur-codegen/package/build_package.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/testing/fake_sdk.hpp"
#include "zur-driver/device.hpp"
#include "zur-driver/tests/sim_fixture.hpp"
#include "zur-exchange/encoding/plan_word.hpp"
#include "zur-runtime/runtime.hpp"

namespace quorvel_device_test {

// Follows the source links from the outermost error to the root cause, giving text such as "load:
// read file: not found".
std::string chain_text(const zur_common::Error& chain) {
  std::string text = chain.message;
  for (auto cause = chain.source; cause; cause = cause->source) text += ": " + cause->message;
  return text;
}

const char* workload_option(quorvel::Workload workload) {
  switch (workload) {
    case quorvel::Workload::GemmSmoke: return "gemm-smoke";
    case quorvel::Workload::BatchedGemmSmoke: return "batched-gemm-smoke";
    case quorvel::Workload::MlpSmoke: return "mlp-smoke";
    default: return "diagnostic";
  }
}

// Read from default-constructed arguments, so tests that pass it search as long as the program
// does when no option is given.
const std::uint64_t kProgramSearchSteps = quorvel::Arguments{}.optimization_steps;

// Builds a package at most once for each workload, step count and tile count. The lock is held
// during the build, so a second caller with the same key waits and then gets the finished entry,
// while callers with other keys wait as well. The reference stays valid as the map grows, because
// entries are never erased and each package sits behind its own pointer.
const SmokePackage& smoke_package(quorvel::Workload workload, std::uint64_t search_steps, std::uint32_t tiles) {
  static std::mutex mutex;
  static std::map<std::tuple<quorvel::Workload, std::uint64_t, std::uint32_t>, std::unique_ptr<SmokePackage>> built;
  std::lock_guard lock(mutex);
  auto& entry = built[{workload, search_steps, tiles}];
  if (entry) return *entry;
  // The entry is filled before the build starts, so a failed build is remembered too and later
  // callers get the same error without a retry.
  entry = std::make_unique<SmokePackage>();
  ::setenv("ZUR_KERNEL_CACHE", quorvel_road_test::test_kernel_cache().c_str(), 1);

  const fs::path sdk = zur_common::testing::built_sdk();
  const quorvel::Arguments arguments = quorvel_test::parsed(
      {"cfg", "--sdk", sdk.string(), "--device", "sim:z600", "--workload", workload_option(workload), "--tiles", std::to_string(tiles)});
  const auto values = quorvel::derive_startup_values(arguments);
  if (!values) {
    entry->package = std::unexpected(PackageBuildError::invalid(chain_text(values.error())));
    return *entry;
  }
  zur_codegen::mid::PipelineConfig pipeline(values->tile_count);
  auto graph = quorvel::build_workload_graph(arguments, *values, pipeline);
  if (!graph) {
    entry->package = std::unexpected(PackageBuildError::invalid(chain_text(graph.error())));
    return *entry;
  }
  // Set after build_workload_graph has had the pipeline, so the caller's step count is the one
  // that holds.
  pipeline.optimization_steps = search_steps;
  // The graph moves to its lasting place first, since the build below reads it from the entry and
  // tests may use it after this function returns.
  entry->graph = std::move(*graph);
  const fs::path device = zur_common::testing::source_dir() / "device";
  const zur_codegen::package::PackageConfig config{.toolchain = zur_elf::Toolchain::from_sdk(sdk),
                                                   .runtime_source = values->runtime_source,
                                                   .runtime_directory = device,
                                                   .pipeline = std::move(pipeline),
                                                   .tile_mapping = std::nullopt,
                                                   .run_invocations = 1};
  entry->package = zur_codegen::package::build_package(entry->graph, config);
  return *entry;
}

// A failure is recorded as a test failure and gives empty images, and the caller carries on, so a
// test may report further errors that merely follow from this one.
SmokeImages gemm_smoke_images(const CompiledPackage& package) {
  auto values = quorvel::gemm_smoke_inputs(package.inputs);
  EXPECT_TRUE(values.has_value()) << (values ? "" : chain_text(values.error()));
  if (!values) return {};
  auto packed = quorvel::diagnostic::pack_inputs(package.application, package.inputs, *values);
  EXPECT_TRUE(packed.has_value()) << (packed ? "" : chain_text(packed.error()));
  if (!packed) return {};
  return SmokeImages{std::move(packed->weights), std::move(packed->inputs)};
}

// The result points into the package and is valid only as long as its outputs are; it is null if
// there is no such entry.
const zur_codegen::package::DiagnosticTensor* output_entry(const CompiledPackage& package) {
  for (const auto& tensor : package.outputs) {
    if (tensor.name == "output.0") return &tensor;
  }
  return nullptr;
}

// Compares the device's bytes with the expected values and returns how many expected elements
// there were, so a caller can tell that the check covered something.
std::expected<std::uint64_t, std::string> check_gemm_output(const CompiledPackage& package,
                                                            std::span<const std::uint8_t> output) {
  const auto* entry = output_entry(package);
  if (entry == nullptr) return std::unexpected("no output.0 entry");
  const auto expected = quorvel::gemm_smoke_expected_output(entry->shape);
  if (!expected) return std::unexpected(chain_text(expected.error()));
  const std::uint64_t m = expected->size();
  std::ostringstream out;
  // Both tolerances are zero, so no rounding difference is accepted. The report written to the
  // stream is dropped; only the error chain reaches the caller.
  const auto verified = quorvel::verify_logical_output(
      package.application.outputs, *entry, output, *expected,
      quorvel::ReferenceTolerance{quorvel::ReferenceTolerance::Elementwise{.atol = 0.0f, .rtol = 0.0f}}, out);
  if (!verified) return std::unexpected(chain_text(verified.error()));
  return m;
}

// The value map is taken by copy because the evaluation works in it: the output is looked up in
// the same map afterwards, and the caller's map is left alone.
std::expected<std::vector<float>, std::string> host_reference(const zur_codegen::graph::ComputeGraph& graph,
                                                              const CompiledPackage& package,
                                                              quorvel::diagnostic::HostValueMap values) {
  auto evaluated = quorvel::diagnostic::evaluate_operations(graph.operations, graph, values, package.value_precisions,
                                                            package.multiply_precisions);
  if (!evaluated) return std::unexpected(chain_text(evaluated.error()));
  const auto* entry = output_entry(package);
  if (entry == nullptr) return std::unexpected("no output.0 entry");
  const auto found = values.find(entry->value);
  if (found == values.end()) return std::unexpected("no host value of output.0");
  return found->second.values;
}

// Lists contexts that are not idle, up to 16 of them, and adds to label_stops for tiles that
// stopped at the completion label. Once 16 are listed no further context is read, so label_stops
// then covers only the tiles before that point. The counter is not reset here; the caller supplies
// its starting value.
std::vector<UnfinishedTile> unfinished_contexts(const zur_driver::Device& device,
                                                const zur_package::Application& application, std::size_t& label_stops) {
  std::optional<std::uint32_t> label;
  for (const auto& symbol : application.debug_symbols) {
    if (symbol.name == "tarnwick_static_completed") label = symbol.address;
  }
  std::vector<UnfinishedTile> unfinished;
  for (const auto& image : application.tiles) {
    const auto tile = static_cast<std::uint16_t>(image.physical_tile);
    for (std::uint32_t context = 0; context <= 6 && unfinished.size() < 16; ++context) {
      // A state that can't be read becomes 0xFFFFFFFF, which is not 0, so the context is listed
      // instead of passing as idle.
      const std::uint32_t state = device.tile_context_state(tile, context).value_or(0xFFFFFFFF);
      if (state == 0) continue;
      // State 3 alone does not prove completion. Context 0 must also have 10 in bits 4 to 7 of its
      // status (0xA0 passes, 0x90 does not), stand exactly at the label and have 1 in its runtime
      // state word. If one of these fails or can't be read, or the package has no label symbol,
      // the tile is listed as unfinished.
      if (context == 0 && state == 3 && label) {
        const auto status = device.read_tile_context_status(tile, 0);
        const auto pc = device.read_tile_program_counter(tile, 0);
        const auto word = device.read_tile_word(tile, image.runtime_state_address);
        if (status && ((*status >> 4) & 0xF) == 10 && pc && *pc == *label && word && *word == 1) {
          ++label_stops;
          continue;
        }
      }
      unfinished.push_back(UnfinishedTile{tile, context, state});
    }
  }
  return unfinished;
}

std::vector<std::uint8_t> file_of(const fs::path& path) {
  const std::string text = zur_common::testing::read_text(path);
  return {text.begin(), text.end()};
}

// Each fault starts with its own line break, so the text can be appended straight to an assertion
// message and is empty when there are no faults.
std::string fault_text(const DeviceRun& run) {
  std::string text;
  for (const auto& fault : run.faults) text += "\n  " + fault;
  return text;
}

// Makes the host calls in order and puts the name of the failing step before its error.
std::expected<std::vector<std::uint8_t>, std::string> run_calls(const zur_runtime::Runtime& runtime,
                                                                const zur_package::Application& application,
                                                                std::span<const std::uint8_t> weights,
                                                                std::span<const std::uint8_t> inputs) {
  auto session = runtime.host_session(application);
  if (!session) return std::unexpected("session: " + chain_text(session.error()));
  if (auto started = session->start(); !started) return std::unexpected("start: " + chain_text(started.error()));
  // An application without weights skips this call. With weights, the call is collected before
  // "run" is invoked, so a failure to initialize is reported under its own name and not as a
  // failed run.
  if (!application.weights.empty()) {
    auto call = session->invoke_streaming_deferred("initialize", weights);
    if (!call) return std::unexpected("initialize: " + chain_text(call.error()));
    if (auto collected = session->collect(*call); !collected) {
      return std::unexpected("initialize collect: " + chain_text(collected.error()));
    }
  }
  auto call = session->invoke_streaming_deferred("run", inputs);
  if (!call) return std::unexpected("run: " + chain_text(call.error()));
  auto output = session->finish(*call);
  if (!output) return std::unexpected("run finish: " + chain_text(output.error()));
  return std::move(*output);
}

// Fills in the parts of the result that need a live runtime, which is destroyed when this function
// returns. If opening or loading fails, only the output is set, to the error.
void run_steps(const zur_package::Application& application, std::span<const std::uint8_t> weights,
               std::span<const std::uint8_t> inputs, const std::string& path, DeviceRun& run) {
  // The smallest well-formed capture: the eight-byte magic and a count of zero, so no register
  // writes follow.
  const std::vector<std::uint8_t> empty_capture{'Z', 'U', 'R', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0};
  auto runtime = zur_runtime::Runtime::open(path, empty_capture);
  if (!runtime) {
    run.output = std::unexpected("open: " + chain_text(runtime.error()));
    return;
  }
  // Waits for a device that never answers pass without real time.
  runtime->device().set_clock(zur_driver::testing::FakeClock{}.clock());
  const std::vector<std::uint8_t> bootloader =
      file_of(zur_common::testing::built_sdk() / "bin/zur/tile_bootloader_cc_zur21.elf");
  if (auto loaded = runtime->load(application, bootloader, application.host_exchange.initial_mark); !loaded) {
    run.output = std::unexpected("load: " + chain_text(loaded.error()));
    return;
  }
  run.output = run_calls(*runtime, application, weights, inputs);
  // Done whether or not the calls succeeded, as the contexts matter most after a failed run.
  run.unfinished = unfinished_contexts(runtime->device(), application, run.label_stops);
  for (const UnfinishedTile& t : run.unfinished) {
    // Only a supervisor context in state 2, the state a tile stopped by a fault shows, is asked
    // for a receive error.
    if (t.context != 0 || t.state != 2) continue;
    const auto error = runtime->device().tile_exchange_receive_error(t.tile);
    if (error && *error != zur_driver::TileExchangeReceiveError::None) run.receive_errors.emplace(t.tile, *error);
  }
}

// Gives each run a device of its own, so faults and cycle counts from earlier runs can't mix in.
DeviceRun run_on_device(const zur_package::Application& application, std::span<const std::uint8_t> weights,
                        std::span<const std::uint8_t> inputs, const std::string& path) {
  zur_sim::device::register_simulated_backend();
  // The device other tests of this program find is put back afterwards.
  const auto earlier = zur_sim::device::installed_device();
  // This shared pointer keeps the device alive after the earlier one is back in place and the
  // runtime is gone, which the reads below depend on.
  const auto sim = std::make_shared<zur_sim::device::SimulatedDevice>(std::nullopt);
  zur_sim::device::install_device(sim);
  DeviceRun run;
  run_steps(application, weights, inputs, path, run);
  zur_sim::device::install_device(earlier);
  run.violations = sim->violations();
  // At most the first 16 faults are kept as text, so comparing two runs compares no more than
  // these.
  for (const auto& fault : sim->faults()) {
    if (run.faults.size() < 16) run.faults.push_back(zur_common::debug_string(fault));
  }
  for (const auto& violation : sim->exchange_violations()) {
    run.exchange_violations.push_back(zur_common::debug_string(violation));
  }
  // Cycle counts follow the order of the application's tiles, so two runs of one package can be
  // compared position by position.
  for (const auto& image : application.tiles) {
    run.tile_cycles.push_back(sim->tile_cycles(static_cast<std::uint16_t>(image.physical_tile)));
  }
  return run;
}

// Uses the same set-up as run_on_device but leaves the host calls to run_gemm, and keeps what it
// prints.
GemmRunnerRun run_gemm_on_device(const zur_package::Application& application, const CompiledPackage& compiled,
                                 const std::string& path) {
  zur_sim::device::register_simulated_backend();
  const auto earlier = zur_sim::device::installed_device();
  const auto sim = std::make_shared<zur_sim::device::SimulatedDevice>(std::nullopt);
  zur_sim::device::install_device(sim);
  GemmRunnerRun run;
  // The early returns leave only this lambda, so the faults are still collected and the earlier
  // device is still put back.
  [&] {
    const std::vector<std::uint8_t> empty_capture{'Z', 'U', 'R', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0};
    auto runtime = zur_runtime::Runtime::open(path, empty_capture);
    if (!runtime) {
      run.result = std::unexpected("open: " + chain_text(runtime.error()));
      return;
    }
    runtime->device().set_clock(zur_driver::testing::FakeClock{}.clock());
    const std::vector<std::uint8_t> bootloader =
        file_of(zur_common::testing::built_sdk() / "bin/zur/tile_bootloader_cc_zur21.elf");
    if (auto loaded = runtime->load(application, bootloader, application.host_exchange.initial_mark); !loaded) {
      run.result = std::unexpected("load: " + chain_text(loaded.error()));
      return;
    }
    std::ostringstream out;
    std::ostringstream err;
    auto ran = quorvel::run_gemm(*runtime, application, compiled, 10, out, err);
    run.result = ran ? std::expected<void, std::string>{} : std::unexpected(chain_text(ran.error()));
    // Both streams are copied even when run_gemm failed, so tests can check what it printed about
    // the failure.
    run.out = out.str();
    run.err = err.str();
    // The runtime exists only inside the lambda, so receive errors are read here. Unlike
    // run_steps, this records a value of None as well, for each faulted tile whose error can be
    // read.
    for (const auto& fault : sim->faults()) {
      const auto error = runtime->device().tile_exchange_receive_error(fault.tile);
      if (error) run.receive_errors.emplace(fault.tile, *error);
    }
  }();
  run.faults = sim->faults();
  zur_sim::device::install_device(earlier);
  return run;
}

// Decodes the exchange rows and returns their instructions with the physical tile, address and raw
// word, which is what with_word_xored needs to alter one of them.
std::vector<RowInstruction> exchange_row_instructions(const zur_package::Application& application) {
  std::vector<RowInstruction> found;
  for (const auto& region : application.debug_regions) {
    // The region's tile is an index into the application's tiles, not a physical number, hence the
    // bounds check here and the translation through the image below.
    if (region.name != "exchange row" || region.tile >= application.tiles.size()) continue;
    const zur_package::TileImage& image = application.tiles[region.tile];
    for (const auto& segment : image.segments) {
      // Only a segment that matches the region exactly in address and size is decoded. A region
      // without one, or whose words don't decode, adds nothing and raises no error.
      if (segment.address != region.start || segment.data.size() != region.size) continue;
      std::vector<std::uint32_t> words(segment.data.size() / 4);
      // Copying the bytes avoids reading words through a pointer that may not be aligned for them.
      std::memcpy(words.data(), segment.data.data(), words.size() * 4);
      auto decoded = zur_exchange::diagnostic::diagnose_plan_program(words, region.start);
      if (!decoded) break;
      for (const auto& instruction : decoded->instructions) {
        found.push_back(RowInstruction{static_cast<std::uint16_t>(image.physical_tile), *instruction.address,
                                       words[instruction.word_index], instruction.operation});
      }
      break;
    }
  }
  return found;
}

// Works on its own copy, so the caller's package stays intact. The tile is a physical number, and
// the mask flips bits: a word ending in binary 01 with mask 1 ends in 00, and the same mask again
// restores it.
zur_package::Application with_word_xored(zur_package::Application application, std::uint16_t tile,
                                         std::uint32_t address, std::uint32_t mask) {
  for (auto& image : application.tiles) {
    if (image.physical_tile != tile) continue;
    for (auto& segment : image.segments) {
      // All four bytes must lie inside the segment. For 8 bytes at 0x100, address 0x104 is
      // accepted, while 0x105 is not, as it would end at 0x109.
      if (address < segment.address || address + 4 > segment.address + segment.data.size()) continue;
      std::uint8_t* at = segment.data.data() + (address - segment.address);
      std::uint32_t word = 0;
      std::memcpy(&word, at, 4);
      word ^= mask;
      std::memcpy(at, &word, 4);
      return application;
    }
  }
  // A wrong address fails the test here, since running the unchanged package would otherwise look
  // like a corruption without effect.
  ADD_FAILURE() << fmt::format("no word at 0x{:x} of tile {}", address, tile);
  return application;
}

}  // namespace quorvel_device_test
