/*
 * Runs the program on a saved package against a simulated device and checks what gets loaded, what
 * is printed, and when the device and its lock file are taken and given back. The tests other than
 * the last save a package, put lambdas into the shared runners of rt::graph_steps() where a run is
 * to reach one, and then run the program inside the test process, so a lambda can look at sim and
 * at the lock in the middle of a run. A test that calls SetUp between two runs prepares the second
 * one after that call. The last test needs a real wait, so it starts the program as a second
 * process while a forked child holds the lock.
 */
#include "quorvel/device_road.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <streambuf>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorvel/graph_road_steps.hpp"
#include "quorvel/tests/road_test_support.hpp"

namespace {

namespace rt = quorvel_road_test;
using quorvel::RunnerResult;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The text comes back on the error stream as "Error: runner failed" with a newline, which the
// failure test compares in full.
RunnerResult runner_failure() { return std::unexpected(zur_common::Error::msg("runner failed")); }

// Notes, at the first character written, whether the device and the lock were already released.
class ReleaseProbe : public std::streambuf {
 public:
  // The device is kept by reference and has to outlive the probe; the lock's path is the probe's
  // own.
  ReleaseProbe(const zur_sim::device::SimulatedDevice& sim, std::filesystem::path lock)
      : sim_(sim), lock_(std::move(lock)) {}

  std::string text;
  // Both flags start at the value the test rejects, so a run that writes nothing fails instead of
  // passing unobserved.
  bool device_open_at_first_write = true;
  bool lock_free_at_first_write = false;

 protected:
  // No put area is ever set, so every character written to the stream arrives here one at a time.
  // The text is empty only until the first character is stored, which limits the two observations
  // to that moment.
  int overflow(int c) override {
    if (text.empty()) {
      device_open_at_first_write = sim_.is_open();
      lock_free_at_first_write = rt::lock_is_free(lock_);
    }
    if (c != traits_type::eof()) text.push_back(static_cast<char>(c));
    return c;
  }

 private:
  const zur_sim::device::SimulatedDevice& sim_;
  std::filesystem::path lock_;
};

class DeviceRoad : public rt::RoadTest {
 protected:
  // The runtime-only package, saved with a mark of its own for the reusing runs.
  void save_marked_package(std::uint32_t mark) {
    // The mark has to be set before saving, since the reusing run takes the package from the file.
    auto application = rt::runtime_only_package();
    application.host_exchange.initial_mark = mark;
    save_package(application);
  }
};

TEST_F(DeviceRoad, ReusedPackageLoadsWhatTheFileHoldsWithTheWorkloadsMark) {
  auto application = rt::runtime_only_package();
  application.host_exchange.initial_mark = 7;
  // A byte only the file has: what reaches the device must be read from it.
  auto& segment = application.tiles.back().segments.front();
  // XOR with a nonzero value changes the byte whatever it was. The segment must not be empty, or
  // at(0) throws.
  segment.data.at(0) ^= 0x5a;
  save_package(application);

  std::vector<std::string> seen;
  rt::graph_steps().runners.completion = [&](const zur_driver::Device&, const zur_package::Application& loaded,
                                             std::chrono::nanoseconds) -> RunnerResult {
    seen.push_back("completion");
    EXPECT_EQ(loaded, application);
    // 1472 / 64 is 23, not the 7 saved in the file, so a run that passed the file's mark through
    // to the device would fail here.
    EXPECT_EQ(sim->initial_mark(), std::optional<std::uint32_t>(1472 / 64));
    // The last tile holds the altered byte; the first is compared as well, to cover a tile left as
    // the package was built.
    for (const auto& tile : {application.tiles.front(), application.tiles.back()}) {
      for (const auto& s : tile.segments) {
        EXPECT_EQ(sim->sram_bytes(static_cast<std::uint16_t>(tile.physical_tile), s.address, s.data.size()), s.data);
      }
    }
    return {};
  };
  // Installed for the first run too, although that run names no workload: if the wrong runner were
  // called, its name would show up in seen.
  rt::graph_steps().runners.attention_smoke = [&](auto&, auto&, auto, auto, auto&, auto&, auto&) -> RunnerResult {
    seen.push_back("attention-smoke");
    EXPECT_EQ(sim->initial_mark(), std::optional<std::uint32_t>(7));
    return {};
  };

  const std::string pass = "package=" + package().string() + " tiles=1472 hardwareTest=PASS\n";
  auto diagnostic = run(with_device({"--reuse-package"}));
  EXPECT_EQ(diagnostic.status, 0) << diagnostic.err;
  EXPECT_EQ(diagnostic.out, pass);

  // The runner is installed again after this call, while seen is a local of the test and carries
  // the first run's entry over to the final check.
  SetUp();
  rt::graph_steps().runners.attention_smoke = [&](auto&, auto&, auto, auto, auto&, auto&, auto&) -> RunnerResult {
    seen.push_back("attention-smoke");
    EXPECT_EQ(sim->initial_mark(), std::optional<std::uint32_t>(7));
    return {};
  };
  auto smoke = run(with_device({"--reuse-package", "--workload", "attention-smoke"}));
  EXPECT_EQ(smoke.status, 0) << smoke.err;
  EXPECT_EQ(smoke.out, pass);
  // One entry per run, in order: each run called its own runner once and not the other's.
  EXPECT_EQ(seen, (std::vector<std::string>{"completion", "attention-smoke"}));
}

TEST_F(DeviceRoad, PassLineComesAfterTheDeviceAndTheLockAreReleased) {
  save_marked_package(3);
  const auto lock = scratch() / "device.lock";
  bool held_during_runner = false;
  rt::graph_steps().runners.completion = [&](auto&, auto&, auto) -> RunnerResult {
    // Sampled while the runner is active. Without it, the release checks below would also pass for
    // a run that never opened the device or never took the lock.
    held_during_runner = sim->is_open() && !rt::lock_is_free(lock);
    return {};
  };
  ReleaseProbe probe(*sim, lock);
  std::ostream out(&probe);
  // The run writes straight into the probe; text collected and compared after the run could not
  // tell when it was written.
  auto r = run(with_device({"--reuse-package", "--device-lock", lock.string()}), &out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(held_during_runner);
  EXPECT_EQ(probe.text, "package=" + package().string() + " tiles=1472 hardwareTest=PASS\n");
  EXPECT_FALSE(probe.device_open_at_first_write);
  EXPECT_TRUE(probe.lock_free_at_first_write);
}

TEST_F(DeviceRoad, FailedRunnerOrLoadPrintsNoPassLineAndReleasesBoth) {
  save_marked_package(3);
  const auto lock = scratch() / "device.lock";
  // The lambda returns an error after the device was loaded, so this covers the release on the way
  // out of a failed run.
  rt::graph_steps().runners.completion = [&](auto&, auto&, auto) { return runner_failure(); };
  auto failed = run(with_device({"--reuse-package", "--device-lock", lock.string()}));
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "Error: runner failed\n");
  EXPECT_FALSE(sim->is_open());
  EXPECT_TRUE(rt::lock_is_free(lock));

  // A device that cannot be opened fails the load with the runtime's error.
  SetUp();
  save_marked_package(3);
  sim->fail_open(ENODEV);
  auto unloaded = run(with_device({"--reuse-package", "--device-lock", lock.string()}));
  EXPECT_EQ(unloaded.status, 1);
  EXPECT_EQ(unloaded.out, "");
  // Only the prefix is compared; the rest of the message is the driver's own wording.
  EXPECT_THAT(unloaded.err, StartsWith("Error: driver error: "));
  EXPECT_TRUE(rt::lock_is_free(lock));
}

TEST_F(DeviceRoad, LockIsOptionalCreatedWhenMissingAndNeverTruncated) {
  save_marked_package(3);
  rt::graph_steps().runners.completion = [](auto&, auto&, auto) -> RunnerResult { return {}; };

  rt::RoadRun r;
  // Without --device-lock no lock event may be logged, and the folder listing below shows that no
  // lock file was made under some default name either.
  auto events = lock_events(with_device({"--reuse-package"}), r);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(events.empty()) << ::testing::PrintToString(events);
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(scratch())) files.push_back(entry.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"p.zurexe"});

  const auto lock = scratch() / "device.lock";
  // Text already in the file must survive the run: opening it with truncation would leave it
  // empty.
  zur_common::testing::write_text(lock, "owner notes\n");
  events = lock_events(with_device({"--reuse-package", "--device-lock", lock.string()}), r);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(zur_common::testing::read_text(lock), "owner notes\n");
  const std::string field = "path=\"" + lock.string() + "\"";
  // An assertion rather than an expectation, because the next lines index both events.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(events[0], StartsWith("INFO"));
  EXPECT_THAT(events[0], HasSubstr("waiting for hardware ownership"));
  EXPECT_THAT(events[0], HasSubstr(field));
  EXPECT_THAT(events[1], HasSubstr("acquired hardware ownership"));
  EXPECT_THAT(events[1], HasSubstr(field));

  const auto created = scratch() / "new.lock";
  r = run(with_device({"--reuse-package", "--device-lock", created.string()}));
  EXPECT_EQ(r.status, 0) << r.err;
  // The file is still there after the run, so releasing the lock does not delete it.
  EXPECT_TRUE(std::filesystem::exists(created));

  // The lock file is created when missing, but its parent folder is not, so the open fails and the
  // run ends with status 1.
  const auto unreachable = scratch() / "missing/device.lock";
  r = run(with_device({"--reuse-package", "--device-lock", unreachable.string()}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: open device lock " + unreachable.string() + "\n\nCaused by:\n    No such file or directory\n");
}

TEST_F(DeviceRoad, DeviceInputsAreReadBeforeTheLockIsTaken) {
  save_marked_package(3);
  const auto lock = scratch() / "device.lock";
  const auto missing = scratch() / "missing.zurcfg";
  auto args = with_device({"--reuse-package", "--device-lock", lock.string()});
  // The first argument is the path of an input file; pointing it at a missing one makes the read
  // fail.
  args[0] = missing.string();
  auto r = run(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: read " + missing.string() + "\n\nCaused by:\n    No such file or directory\n");
  // Taking the lock would have created this file, so its absence shows that the run failed before
  // reaching the lock.
  EXPECT_FALSE(std::filesystem::exists(lock));

  const auto no_bootloader = scratch() / "boot.elf";
  r = run(with_device({"--reuse-package", "--device-lock", lock.string(), "--bootloader", no_bootloader.string()}));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: read " + no_bootloader.string() + "\n"));
  EXPECT_FALSE(std::filesystem::exists(lock));
}

// A child process that holds the lock until the test lets it go.
class LockHolder {
 public:
  // Two pipes order the steps: the child writes a byte to ready once it has the lock, and ends
  // when release is closed. The constructor returns after reading that byte, so the lock is
  // already held when the test goes on.
  explicit LockHolder(const std::filesystem::path& path) {
    int ready[2];
    int release[2];
    // Close-on-exec keeps a program started later from inheriting the write end of release. With a
    // copy open there, closing the test's end would not end the child's read, and exit() would
    // wait on it.
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(release, O_CLOEXEC), 0);
    pid_ = ::fork();
    // The child drops its own copy of the write end of release, or its read below would never see
    // the end of the pipe.
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
      // _exit skips the exit handlers and buffered output that the child copied from the test
      // process.
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      // Holds the lock until the test closes its end.
      while (::read(release[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char byte = 0;
    // If the child fails before writing, its end closes and the read returns 0, so the expectation
    // fails instead of the test hanging. This relies on the parent having closed its own write end
    // first.
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
  }

  // The holder exits, and the lock goes with it.
  void exit() {
    // Makes a second call do nothing: the test calls exit() itself and the destructor calls it
    // again.
    if (release_ < 0) return;
    ::close(release_);
    release_ = -1;
    // Waiting for the child to end means the lock is free by the time exit() returns.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ~LockHolder() { exit(); }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

TEST_F(DeviceRoad, SecondProcessWaitsForTheFirstToEnd) {
  save_marked_package(3);
  const auto lock = scratch() / "device.lock";
  // The two lock messages are logged at info, so that logger needs info while the others stay at
  // warn. It has to be set before the second process starts and copies the environment.
  zur_common::testing::EnvOverride level("SPDLOG_LEVEL", "warn,quorvel::device_lock=info");
  LockHolder first(lock);

  // A run inside the test process would block at the lock and never get to first.exit().
  rt::ProgramProcess second(with_device({"--reuse-package", "--device-lock", lock.string()}));
  auto before = second.read_for(std::chrono::seconds(20), "waiting for hardware ownership");
  EXPECT_THAT(before, HasSubstr("waiting for hardware ownership"));
  // Still waiting while the first process holds the device.
  before = second.read_for(std::chrono::milliseconds(300), "acquired hardware ownership");
  EXPECT_THAT(before, ::testing::Not(HasSubstr("acquired hardware ownership")));

  first.exit();
  const auto after = second.finish();
  EXPECT_THAT(after, HasSubstr("acquired hardware ownership"));
  // If the waiting message were missing, find would give npos, the largest value, and the
  // comparison would fail.
  EXPECT_LT(after.find("waiting for hardware ownership"), after.find("acquired hardware ownership"));
}

}  // namespace
