/*
 * Runs the program for tests either inside the test process, through run_main with a simulated
 * device and replaceable steps, or as a child process whose output is read from a pipe. The step
 * objects are shared statics that the roads look up when they run, so a test changes them after
 * SetUp, which resets them, and before the run. The kernel cache and the runtime-only package are
 * also made once and shared, and the cache variable is set before that package is built.
 */
#include "quorvel/tests/road_test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "quorvel/compiler_configuration.hpp"
#include "quorvel/exchange_stress_road.hpp"
#include "quorvel/graph_workload_road.hpp"
#include "quorvel/schedule_replay_road.hpp"
#include "quorvel/startup_values.hpp"
#include "zur-codegen/package/build_package.hpp"
#include "zur-common/testing/fake_sdk.hpp"
#include "zur-common/testing/logged_events.hpp"
#include "zur-package/application.hpp"
#include "zur-common/file_descriptor.hpp"

// POSIX leaves this declaration to the program. Passing it to posix_spawn hands the child the
// current environment, including ZUR_KERNEL_CACHE if it was set before the spawn.
extern char** environ;

namespace quorvel_road_test {

fs::path capture_path() { return zur_common::testing::source_dir() / "zur-sim/device/data/empty_capture.zurcfg"; }

fs::path sdk_path() { return zur_common::testing::built_sdk(); }

const fs::path& test_kernel_cache() {
  // An object rather than a leaked pointer, so the directory goes when the program exits.
  static const zur_common::testing::ScratchDir dir("quorvel-kernel-cache");
  // Forms the path only; nothing here creates the directory.
  static const fs::path cache = dir.path() / "cache";
  return cache;
}

void use_test_kernel_cache() {
  // The initialiser of a local static runs once, even with several threads calling. The last
  // argument of setenv replaces a value inherited from the caller's environment.
  static const bool set = [] {
    ::setenv("ZUR_KERNEL_CACHE", test_kernel_cache().c_str(), 1);
    return true;
  }();
  (void)set;
}

// Takes the program's own path from arguments to startup values, compiler configuration and built
// package. The result is kept on the heap and never deleted, so the reference stays valid until
// the program ends.
const zur_package::Application& runtime_only_package() {
  static const zur_package::Application* application = [] {
    use_test_kernel_cache();
    const auto arguments = quorvel_test::parsed({"cfg", "--sdk", sdk_path().string()});
    auto values = quorvel::derive_startup_values(arguments);
    auto configured = quorvel::configure_compiler(arguments, *values, quorvel::ConfigurationSteps{});
    EXPECT_TRUE(configured);
    auto built = zur_codegen::package::build_package(configured->graph, configured->package);
    EXPECT_TRUE(built) << (built ? "" : built.error().message());
    return new zur_package::Application(built->application);
  }();
  return *application;
}

// An flock lock belongs to the open file description, so opening the file anew conflicts even with
// a lock held by this same process. A lock gained here lasts only while the probe's descriptor is
// open.
bool lock_is_free(const fs::path& path) {
  const zur_common::FileDescriptor probe(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  // Nothing is created by this open, so a missing file also counts as not free.
  if (probe.get() < 0) return false;
  return ::flock(probe.get(), LOCK_EX | LOCK_NB) == 0;
}

quorvel::GraphRoadSteps& graph_steps() {
  static quorvel::GraphRoadSteps steps;
  return steps;
}
quorvel::ScheduleReplaySteps& replay_steps() {
  static quorvel::ScheduleReplaySteps steps;
  return steps;
}
quorvel::ExchangeStressSteps& stress_steps() {
  static quorvel::ExchangeStressSteps steps;
  return steps;
}

// The lambdas fetch the step objects at the time of the call, so changes made after this table is
// built still take effect.
quorvel::Roads roads_with_test_steps() {
  return quorvel::Roads{
      .exchange_stress =
          [](const quorvel::Arguments& a, const quorvel::StartupValues& v, std::ostream& o, std::ostream& e) {
            return quorvel::run_exchange_stress_workload(a, v, stress_steps(), o, e);
          },
      .schedule_replay = [](const quorvel::Arguments& a, const quorvel::StartupValues& v, std::ostream& o,
                            std::ostream& e) { return quorvel::run_schedule_replay(a, v, replay_steps(), o, e); },
      .graph_workload = [](const quorvel::Arguments& a, const quorvel::StartupValues& v, std::ostream& o,
                           std::ostream& e) { return quorvel::run_graph_workload(a, v, graph_steps(), o, e); },
  };
}

ProgramProcess::ProgramProcess(std::vector<std::string> args) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe ends are close-on-exec, but the copies made by dup2 are not, so the child keeps just
  // descriptors 1 and 2.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string program = (zur_common::testing::binary_dir() / "quorvel/quorvel").string();
  args.insert(args.begin(), program);
  // The pointers lead into the strings of `args`, so they are collected after the program name is
  // inserted, and `args` must not change before the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent's write end is closed by now. Were it still open, reads would never reach end of
  // file and `finish` would wait forever.
  out_ = out[0];
}

ProgramProcess::~ProgramProcess() {
  if (out_ >= 0) ::close(out_);
}

// Returns all text since the start, not just the new part. If `until` was seen by an earlier call,
// or is empty, it returns without reading.
std::string ProgramProcess::read_for(std::chrono::milliseconds wait, const std::string& until) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Searching the whole text finds a marker that was split between two reads.
  while (text_.find(until) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) break;
    text_.append(buffer, static_cast<std::size_t>(n));
  }
  return text_;
}

// Reads to end of file before waiting, because a child blocked on a full pipe could not exit. Call
// it once, since waitpid collects the child.
std::string ProgramProcess::finish(int* exit_status) {
  for (;;) {
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) break;
    text_.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // A child ended by a signal has no exit code and gives -1.
  if (exit_status != nullptr) *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return text_;
}

RoadRun program_run_without_info(std::vector<std::string> args) {
  ProgramProcess process(std::move(args));
  int status = -1;
  const std::string text = process.finish(&status);
  std::string kept;
  std::size_t at = 0;
  while (at < text.size()) {
    // A last line without a newline ends at the size of the text: for "a\nb" the second line runs
    // from 2 to 3, and `at` becomes 4, which ends the loop.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    if (line.find(" INFO ") == std::string::npos) kept += line + "\n";
    at = end + 1;
  }
  return RoadRun{status, kept, kept};
}

// The steps are statics that outlive a test, so whatever the previous test put there has to be
// cleared.
void RoadTest::SetUp() {
  zur_sim::device::register_simulated_backend();
  sim = std::make_shared<zur_sim::device::SimulatedDevice>();
  zur_sim::device::install_device(sim);
  graph_steps() = quorvel::GraphRoadSteps{};
  replay_steps() = quorvel::ScheduleReplaySteps{};
  stress_steps() = quorvel::ExchangeStressSteps{};
  use_test_kernel_cache();
}

std::vector<std::string> RoadTest::with_device(std::vector<std::string> options) const {
  std::vector<std::string> args = {
      capture_path().string(), "--sdk", sdk_path().string(), "--device", "sim:z600", "--package", package().string()};
  args.insert(args.end(), options.begin(), options.end());
  return args;
}

// With `out_stream` given, standard output goes there and `out` in the result stays empty.
RoadRun RoadTest::run(std::vector<std::string> args, std::ostream* out_stream) {
  quorvel_test::WorkingDirectory cd(scratch_.path());
  std::ostringstream out;
  std::ostringstream err;
  const int status = quorvel::run_main(quorvel_test::command(std::move(args)),
                                       out_stream != nullptr ? *out_stream : out, err, roads_with_test_steps());
  return RoadRun{status, out.str(), err.str()};
}

std::vector<std::string> RoadTest::lock_events(std::vector<std::string> args, RoadRun& result) {
  return zur_common::testing::logged_events("warn,quorvel::device_lock=info", [&] { result = run(std::move(args)); });
}

// Writes to the path that `with_device` passes as --package.
void RoadTest::save_package(const zur_package::Application& application) const {
  auto written = application.write_file(package());
  ASSERT_TRUE(written) << written.error().message();
}

}  // namespace quorvel_road_test
