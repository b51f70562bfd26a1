// The checkpoint runner end to end: a diagnostic build of gemm-smoke at 64
// tiles on the scripted device, whose tiles stop together at each of the
// package's checkpoints with the host reference's values in their shards.
#include "quorvel/diagnostic/run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "quorvel/diagnostic/checkpoint_poll.hpp"
#include "quorvel/diagnostic/element_encoding.hpp"
#include "quorvel/diagnostic/evaluate_operations.hpp"
#include "quorvel/diagnostic/prepare_inputs.hpp"
#include "quorvel/diagnostic/shard_elements.hpp"
#include "quorvel/startup_values.hpp"
#include "quorvel/tests/road_test_support.hpp"
#include "quorvel/tests/runner_test_support.hpp"
#include "quorvel/tests/scripted_device_support.hpp"
#include "quorvel/tests/test_support.hpp"
#include "quorvel/workload_graph.hpp"
#include "zur-codegen/package/build_diagnostic_package.hpp"
#include "zur-common/log.hpp"

namespace {

using zur_codegen::package::DiagnosticPackage;
using zur_sim::device::CheckpointStop;
using zur_sim::device::MarkStep;
using zur_sim::device::TileCheckpoints;

struct DiagnosticWorkload {
  zur_codegen::graph::ComputeGraph graph;
  DiagnosticPackage package;
  quorvel::diagnostic::HostValueMap reference;
};

// gemm-smoke at 64 tiles with a checkpoint after each operator, and the host
// reference the runner computes; built once per test program.
const DiagnosticWorkload& gemm_smoke_diagnostic() {
  static const DiagnosticWorkload* built = [] {
    quorvel_road_test::use_test_kernel_cache();
    auto [graph, config] = quorvel_runner_test::baseline_workload({"--workload", "gemm-smoke", "--diagnostic-run"}, 64, 1);
    auto package = zur_codegen::package::build_diagnostic_package(graph, config);
    EXPECT_TRUE(package.has_value()) << (package ? "" : package.error().message());
    auto prepared = quorvel::diagnostic::prepare_inputs(graph, package->application, package->inputs, false);
    EXPECT_TRUE(prepared.has_value());
    EXPECT_TRUE(quorvel::diagnostic::evaluate_operations(graph.operations, graph, prepared->values,
                                                         package->value_precisions, package->multiply_precisions));
    return new DiagnosticWorkload{std::move(graph), std::move(*package), std::move(prepared->values)};
  }();
  return *built;
}

constexpr std::uint32_t kFirstStopPc = 0x4C100;

class DiagnosticRunTest : public quorvel_test::ScriptedDeviceTest {
 protected:
  const DiagnosticWorkload& workload = gemm_smoke_diagnostic();
  const zur_package::Application& app = workload.package.application;

  std::vector<std::uint16_t> tiles() const {
    std::vector<std::uint16_t> out;
    for (const auto& image : app.tiles) out.push_back(static_cast<std::uint16_t>(image.physical_tile));
    return out;
  }

  // Stop k at its own program counter with the code of checkpoint k's flag.
  std::vector<CheckpointStop> stops() const {
    std::vector<CheckpointStop> out;
    for (std::size_t k = 0; k < workload.package.checkpoints.size(); ++k) {
      out.push_back(CheckpointStop{kFirstStopPc + 0x40 * static_cast<std::uint32_t>(k),
                                   quorvel::diagnostic::checkpoint_exception_code(workload.package.checkpoints[k])});
    }
    return out;
  }

  // Every sampled tensor's reference values in its shards, encoded as stored.
  void place_reference() {
    for (const auto& checkpoint : workload.package.checkpoints) {
      for (const auto& tensor : checkpoint.tensors) {
        const auto& host = workload.reference.at(tensor.value);
        const std::uint32_t size = tensor.precision.element_size();
        for (const auto& shard : tensor.shards) {
          auto elements = quorvel::diagnostic::shard_elements(tensor, shard);
          ASSERT_TRUE(elements.has_value());
          for (const auto& element : *elements) {
            std::array<std::uint8_t, 4> bytes{};
            quorvel::diagnostic::encode_element(tensor.precision, host.values.at(element.index), bytes);
            for (std::uint32_t b = 0; b < size; ++b) {
              const std::uint32_t address = shard.address + element.offset + b;
              const std::uint32_t word = sim->sram_word(shard.physical_tile, address & ~3u);
              const std::uint32_t shift = 8 * (address & 3u);
              sim->set_sram_word(shard.physical_tile, address & ~3u,
                                 (word & ~(0xFFu << shift)) | std::uint32_t{bytes[b]} << shift);
            }
          }
        }
      }
    }
  }

  // "initialize" answered at once, then "run" whose first acknowledgement
  // is held while the tiles pass `sequence`, and one step for the closing mark.
  void script(std::vector<CheckpointStop> sequence) {
    std::vector<MarkStep> steps;
    const auto& initialize = quorvel_runner_test::host_call(app, "initialize");
    if (!app.weights.empty()) steps = std::vector<MarkStep>(initialize.mark_count);
    const auto& run = quorvel_runner_test::host_call(app, "run");
    std::vector<MarkStep> run_steps(run.mark_count + 1);
    run_steps.front().checkpoints = TileCheckpoints{tiles(), std::move(sequence)};
    steps.insert(steps.end(), run_steps.begin(), run_steps.end());
    sim->script_marks(steps);
  }

  struct Outcome {
    std::expected<void, zur_common::Error> result;
    std::string out;
    std::string log;
  };

  Outcome run_diagnostic(std::uint64_t samples = 256, std::chrono::nanoseconds timeout = std::chrono::seconds(10),
                         std::chrono::nanoseconds step = std::chrono::microseconds(1)) {
    // Servicing a stop of every tile takes many debug reads: each look at the
    // clock moves it by `step`, by default well inside the mark wait.
    clock.step = step;
    auto runtime = loaded_runtime(app, app.host_exchange.initial_mark);
    if (!runtime) return {std::unexpected(zur_common::Error::msg("not loaded")), "", ""};
    runtime->device().set_clock(clock.clock());
    // Tiles released from their last stop finish while the host waits.
    *clock.on_sleep = [this](int) {
      for (std::uint16_t tile : tiles()) {
        if (sim->context(tile, 0).state == 1) sim->set_context(tile, 0, zur_sim::device::TileContext{});
      }
    };
    std::ostringstream out, err, log;
    zur_common::log::install({*zur_common::log::Filter::parse("warn"), zur_common::log::Format::Json}, &log);
    auto result =
        quorvel::diagnostic::run(*runtime, workload.graph, workload.package, samples, timeout, 0.03F, 0.03F, out, err);
    zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Text}, nullptr);
    *clock.on_sleep = nullptr;
    return {std::move(result), out.str(), log.str()};
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(DiagnosticRunTest, EveryCheckpointIsComparedAndEveryTileResumed) {
  const auto& checkpoints = workload.package.checkpoints;
  ASSERT_GE(checkpoints.size(), 1U);
  place_reference();
  script(stops());
  sim->clear_access_log();
  const auto outcome = run_diagnostic();
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message << "\n" << outcome.log;

  const auto lines = lines_of(outcome.out);
  ASSERT_EQ(lines.size(), checkpoints.size() + 1) << outcome.out;
  for (std::size_t k = 0; k < checkpoints.size(); ++k) {
    EXPECT_TRUE(lines[k].starts_with(fmt::format("checkpoint={} operation={} tensors={} samples=", k,
                                                 checkpoints[k].operation.index, checkpoints[k].tensors.size())))
        << lines[k];
    EXPECT_TRUE(lines[k].ends_with("maximumAbsoluteError=0.000000")) << lines[k];
  }
  EXPECT_EQ(lines.back(), fmt::format("diagnosticCheckpoints={} sampleLimit=256 numericalTest=PASS", checkpoints.size()));

  // Each tile's checkpoint instruction of every stop was overwritten through its stopped supervisor.
  for (std::uint16_t tile : tiles()) {
    for (const auto& stop : stops()) {
      ASSERT_EQ(sim->sram_word(tile, stop.program_counter), quorvel::diagnostic::kCheckpointResumeWord) << tile;
    }
  }
  // The acknowledgement of the closing mark follows the last resume.
  const auto log = sim->access_log();
  auto is_resume_word = [](const zur_sim::device::AccessEvent& e) {
    return e.kind == zur_sim::device::AccessEvent::Kind::Write && e.value == quorvel::diagnostic::kCheckpointResumeWord;
  };
  EXPECT_EQ(static_cast<std::size_t>(std::ranges::count_if(log, is_resume_word)), tiles().size() * checkpoints.size());
  const auto last_resume = std::find_if(log.rbegin(), log.rend(), is_resume_word);
  ASSERT_NE(last_resume, log.rend());
  const zur_sim::device::AccessEvent closing{zur_sim::device::AccessEvent::Kind::Write, 0x3030, 1};
  EXPECT_NE(std::find(log.rbegin(), last_resume, closing), last_resume);
  EXPECT_EQ(sim->pending_mark_steps(), 0U);
}

// Servicing the checkpoints counts against the wait of the run's phase, which
// lasts the run's timeout: a slow host fails a short one, as a timeout named
// with its phase, and passes a long one.
TEST_F(DiagnosticRunTest, CheckpointServicingCountsAgainstTheRunsTimeout) {
  // Each look at the clock moves it by a millisecond: servicing every stop
  // takes the host about 20 seconds of the clock.
  const auto slow_host = std::chrono::milliseconds(1);
  struct Case {
    std::chrono::seconds timeout;
    bool passes;
  };
  for (const Case c : {Case{std::chrono::seconds(600), true}, Case{std::chrono::seconds(10), false}}) {
    SCOPED_TRACE(c.timeout.count());
    place_reference();
    script(stops());
    const auto outcome = run_diagnostic(256, c.timeout, slow_host);
    if (c.passes) {
      EXPECT_TRUE(outcome.result.has_value()) << outcome.result.error().message;
    } else {
      ASSERT_FALSE(outcome.result.has_value());
      EXPECT_THAT(outcome.result.error().message,
                  ::testing::MatchesRegex("device timeout: host call run phase [0-9]+/[0-9]+: device timeout: HSP "
                                          "register 0x3030: expected 0, observed 1"));
    }
    // The next case starts on a fresh device.
    sim = std::make_shared<zur_sim::device::SimulatedDevice>();
    zur_sim::device::install_device(sim);
  }
}

TEST_F(DiagnosticRunTest, StopsThatDoNotMatchThePackage) {
  const auto& checkpoints = workload.package.checkpoints;
  const std::size_t n = checkpoints.size();
  place_reference();
  auto fewer = stops();
  fewer.pop_back();
  auto more = stops();
  more.push_back(CheckpointStop{0x4D000, more.size() % 2 == 0 ? 2U : 3U});
  auto wrong_code = stops();
  wrong_code.front().code ^= 1;
  const std::uint16_t first_tile = tiles().front();
  const std::uint32_t wrong_status = wrong_code.front().code << 4;
  struct Case {
    const char* name;
    std::vector<CheckpointStop> sequence;
    std::string error;
    std::uint64_t completed;  // in the failure event; n + 1: no event
  };
  const Case cases[] = {
      {"one stop short", fewer, fmt::format("program completed after {} diagnostic checkpoints; expected {}", n - 1, n),
       n + 1},
      // What the checks on the host find is device data, not a timeout.
      {"one stop more", more, fmt::format("invalid device data: unexpected extra device checkpoint {}", n), n},
      {"wrong exception", wrong_code,
       fmt::format("invalid device data: tile {} stopped at operator {} with {} (status {:#x})", first_tile,
                   checkpoints.front().operation.index,
                   wrong_code.front().code == 3 ? "TEXCPT_PBRK1" : "TEXCPT_PBRK0", wrong_status),
       0},
  };
  for (const Case& c : cases) {
    script(c.sequence);
    const auto outcome = run_diagnostic();
    ASSERT_FALSE(outcome.result.has_value()) << c.name;
    EXPECT_EQ(outcome.result.error().message, c.error) << c.name;
    if (c.completed <= n) {
      EXPECT_NE(outcome.log.find("\"message\":\"diagnostic run failed\""), std::string::npos) << c.name;
      EXPECT_NE(outcome.log.find(fmt::format("\"completed\":\"{}\"", c.completed)), std::string::npos)
          << c.name << ": " << outcome.log;
      EXPECT_NE(outcome.log.find("counts=[0, 0, "), std::string::npos) << c.name << ": " << outcome.log;
      EXPECT_NE(outcome.log.find(c.error), std::string::npos) << c.name;
    }
    // The next case starts on a fresh device.
    sim = std::make_shared<zur_sim::device::SimulatedDevice>();
    zur_sim::device::install_device(sim);
    place_reference();
  }
}

TEST_F(DiagnosticRunTest, AWrongDeviceValueFailsItsCheckpoint) {
  const auto& checkpoints = workload.package.checkpoints;
  place_reference();
  // The first element of the last checkpoint's first stored tensor is off by 1000.
  const auto& checkpoint = checkpoints.back();
  const auto tensor = std::ranges::find_if(checkpoint.tensors, [](const auto& t) { return !t.shards.empty(); });
  ASSERT_NE(tensor, checkpoint.tensors.end());
  const auto& shard = tensor->shards.front();
  auto elements = quorvel::diagnostic::shard_elements(*tensor, shard);
  ASSERT_TRUE(elements.has_value() && !elements->empty());
  const auto first = std::ranges::min_element(*elements, {}, &quorvel::diagnostic::ShardElement::index);
  ASSERT_EQ(first->index, 0U);
  std::array<std::uint8_t, 4> bytes{};
  quorvel::diagnostic::encode_element(tensor->precision, workload.reference.at(tensor->value).values[0] + 1000.0F,
                                      bytes);
  const std::uint32_t address = shard.address + first->offset;
  std::uint32_t word = sim->sram_word(shard.physical_tile, address & ~3u);
  const std::uint32_t shift = 8 * (address & 3u);
  for (std::uint32_t b = 0; b < tensor->precision.element_size(); ++b) {
    word = (word & ~(0xFFu << (shift + 8 * b))) | std::uint32_t{bytes[b]} << (shift + 8 * b);
  }
  sim->set_sram_word(shard.physical_tile, address & ~3u, word);
  script(stops());
  const auto outcome = run_diagnostic();
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_TRUE(
      outcome.result.error().message.starts_with(fmt::format("invalid device data: operator {} value {} numerical "
                                                             "comparison failed: [(0, ",
                                                             checkpoint.operation.index, tensor->value.index)))
      << outcome.result.error().message;
  EXPECT_EQ(lines_of(outcome.out).size(), checkpoints.size() - 1) << outcome.out;
}

}  // namespace
