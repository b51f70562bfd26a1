// Helpers of the road tests: the whole program run in-process against a
// scripted simulated device behind "sim:z600" with the stand-in SDK of the
// build tree and the empty configuration capture kept beside the tests, with
// the roads' outside steps replaced by the test's own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel/app.hpp"
#include "quorvel/tests/test_support.hpp"
#include "zur-common/testing/scratch.hpp"
#include "zur-sim/device/simulated_device.hpp"

namespace quorvel {
struct ExchangeStressSteps;
struct GraphRoadSteps;
struct ScheduleReplaySteps;
}  // namespace quorvel

namespace zur_package {
struct Application;
}  // namespace zur_package

namespace quorvel_road_test {

namespace fs = std::filesystem;

// Twelve bytes: "ZURCFG1", a zero byte and a zero count of writes.
fs::path capture_path();

fs::path sdk_path();

// One kernel cache for the whole test program, so the runtime compiles once;
// its scratch directory is removed when the program exits.
const fs::path& test_kernel_cache();

// Points ZUR_KERNEL_CACHE at test_kernel_cache() (once).
void use_test_kernel_cache();

// The package of the "diagnostic" workload (the device runtime alone on
// every tile), compiled once for the whole test program.
const zur_package::Application& runtime_only_package();

// Whether another open file description could take the lock on `path` now.
bool lock_is_free(const fs::path& path);

// The steps the in-process roads use; each test fills them before running.
quorvel::GraphRoadSteps& graph_steps();
quorvel::ScheduleReplaySteps& replay_steps();
quorvel::ExchangeStressSteps& stress_steps();

quorvel::Roads roads_with_test_steps();

// The built program, started with its standard output and error in one pipe.
class ProgramProcess {
 public:
  explicit ProgramProcess(std::vector<std::string> args);
  ~ProgramProcess();

  // Reads what arrives within `wait`, stopping early once `until` has been seen.
  std::string read_for(std::chrono::milliseconds wait, const std::string& until);

  // Everything until the program ends, and its exit status.
  std::string finish(int* exit_status = nullptr);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

struct RoadRun {
  int status = 0;
  std::string out;
  std::string err;
};

// The program run to its end with `args`; its combined output without the
// info-level log events, as both `out` and `err`.
RoadRun program_run_without_info(std::vector<std::string> args);

// A fresh scripted simulated device for every test, a scratch directory as
// the working directory, and the roads' outside steps reset to the defaults.
class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // The capture, the stand-in SDK, the simulated device and a package in the scratch directory.
  std::vector<std::string> with_device(std::vector<std::string> options) const;

  RoadRun run(std::vector<std::string> args, std::ostream* out_stream = nullptr);

  // The run with the device lock's events captured as text lines.
  std::vector<std::string> lock_events(std::vector<std::string> args, RoadRun& result);

  fs::path package() const { return scratch_.path() / "p.zurexe"; }
  fs::path scratch() const { return scratch_.path(); }

  // Writes `application` where the next run reuses it.
  void save_package(const zur_package::Application& application) const;

  std::shared_ptr<zur_sim::device::SimulatedDevice> sim;

 private:
  zur_common::testing::ScratchDir scratch_{"quorvel-road"};
  zur_common::testing::EnvOverride sdk_{"ZUR_SDK_ENABLED", std::nullopt};
};

}  // namespace quorvel_road_test
