// The checks of what a road reads and writes, made before it builds: each
// missing input or output directory is named with its path, only where the
// road will use it, and in a fixed order.
#include "quorvel/run_inputs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel/app.hpp"
#include "quorvel/device_inputs.hpp"
#include "quorvel/startup_values.hpp"
#include "quorvel/tests/test_support.hpp"
#include "zur-common/testing/fake_sdk.hpp"

namespace run_inputs_test {

namespace {

using namespace quorvel_test;
using quorvel::Road;

constexpr const char* kMissing = "No such file or directory";

// A scratch tree holding everything a run may need.
class RunInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"sdk/bin/zurcc", "sdk/bin/zur-objdump"}) {
      touch(tool);
      fs::permissions(root() / tool, fs::perms::owner_all);
    }
    for (const char* file : {"cfg", "sdk/bin/zur/tile_bootloader_cc_zur21.elf", "mapping.json", "calibration.json"}) {
      touch(file);
    }
    // A capture announcing no writes: the start-up checks read its header.
    std::ofstream(root() / "cfg", std::ios::binary) << std::string("ZURCFG1\0\0\0\0\0", 12);
    fs::create_directories(root() / "fixture");
    fs::create_directories(root() / "out");
  }

  fs::path root() const { return scratch_.path(); }
  std::string at(const std::string& name) const { return (root() / name).string(); }

  void touch(const std::string& name) {
    fs::create_directories((root() / name).parent_path());
    std::ofstream(root() / name) << "x";
  }

  quorvel::Arguments arguments_with(const std::string& configuration, const std::vector<std::string>& options) {
    std::vector<std::string> args = {configuration, "--sdk", at("sdk")};
    args.insert(args.end(), options.begin(), options.end());
    return parsed(args);
  }

  std::expected<quorvel::StartupValues, zur_common::Error> checked_values(const quorvel::Arguments& arguments,
                                                                          Road road = Road::GraphWorkload) {
    auto values = quorvel::derive_startup_values(arguments);
    EXPECT_TRUE(values.has_value());
    return quorvel::check_run_inputs(arguments, *values, road);
  }

  // The whole chain, outer first, joined by " <- "; empty when the checks pass.
  std::string check(std::vector<std::string> options, Road road = Road::GraphWorkload) {
    auto checked = checked_values(arguments_with(at("cfg"), options), road);
    if (checked) return "";
    return chain(checked.error());
  }

  static std::string chain(const zur_common::Error& error) {
    std::string text = error.message;
    for (auto cause = error.source; cause; cause = cause->source) text += " <- " + cause->message;
    return text;
  }

 private:
  ScratchDir scratch_{"run-inputs"};
};

TEST_F(RunInputs, EveryMissingInputIsNamedWithItsPath) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::vector<std::string> options;
    std::string error;
  };
  const std::string mapping = at("mapping.json");
  const std::string calibration = at("calibration.json");
  const std::string fixture = at("fixture");
  const Case cases[] = {
      {"all present",
       [] {},
       {"--tile-mapping", mapping, "--reference-run", "--reference-fixture", fixture, "--reference-calibration",
        calibration},
       ""},
      {"configuration", [&] { fs::remove(root() / "cfg"); }, {}, "read " + at("cfg") + " <- " + kMissing},
      {"default bootloader", [&] { fs::remove(root() / "sdk/bin/zur/tile_bootloader_cc_zur21.elf"); }, {},
       "read " + at("sdk/bin/zur/tile_bootloader_cc_zur21.elf") + " <- " + kMissing},
      {"given bootloader", [] {}, {"--bootloader", at("boot.elf")}, "read " + at("boot.elf") + " <- " + kMissing},
      {"compiler", [&] { fs::remove(root() / "sdk/bin/zurcc"); }, {},
       "run SDK tool " + at("sdk/bin/zurcc") + " <- " + kMissing},
      {"object tool", [&] { fs::remove(root() / "sdk/bin/zur-objdump"); }, {},
       "run SDK tool " + at("sdk/bin/zur-objdump") + " <- " + kMissing},
      {"a tool that cannot run", [&] { fs::permissions(root() / "sdk/bin/zurcc", fs::perms::owner_read); }, {},
       "run SDK tool " + at("sdk/bin/zurcc") + " <- Permission denied"},
      {"tile mapping", [&] { fs::remove(root() / "mapping.json"); }, {"--tile-mapping", mapping},
       "read " + mapping + " <- " + kMissing},
      {"calibration", [&] { fs::remove(root() / "calibration.json"); },
       {"--reference-run", "--reference-fixture", fixture, "--reference-calibration", calibration},
       "read " + calibration + " <- " + kMissing},
      {"fixture directory", [&] { fs::remove(root() / "fixture"); }, {"--reference-run", "--reference-fixture", fixture},
       "read " + fixture + " <- " + kMissing},
      {"fixture that is a file", [] {}, {"--reference-run", "--reference-fixture", mapping},
       "read " + mapping + " <- Not a directory"},
      {"expansion directory", [] {}, {"--benchmark-expansion", at("absent/e.json")},
       "write " + at("absent/e.json") + " <- " + kMissing},
      {"capture directory", [] {}, {"--capture-exchange-schedule", at("absent/s.json")},
       "write " + at("absent/s.json") + " <- " + kMissing},
      {"export directory", [] {}, {"--export-exchange-schedule", at("absent/x.json")},
       "write " + at("absent/x.json") + " <- " + kMissing},
      {"profile directory", [] {}, {"--workload", "attention-smoke", "--profile-output", at("cfg/p.json")},
       "write " + at("cfg/p.json") + " <- Not a directory"},
      {"output directories that exist", [] {},
       {"--benchmark-expansion", at("out/e.json"), "--workload", "attention-smoke", "--profile-output",
        at("out/p.json")},
       ""},
      // The SDK comes first, then what configuring reads, then the device inputs.
      {"order", [&] { fs::remove(root() / "cfg"); fs::remove(root() / "sdk/bin/zurcc"); },
       {"--tile-mapping", at("none.json")}, "run SDK tool " + at("sdk/bin/zurcc") + " <- " + kMissing},
      {"order after the tools", [&] { fs::remove(root() / "cfg"); }, {"--tile-mapping", at("none.json")},
       "read " + at("none.json") + " <- " + kMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.damage();
    EXPECT_EQ(check(c.options), c.error);
  }
}

TEST_F(RunInputs, OnlyWhatTheRoadUsesIsChecked) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    Road road;
    std::string error;
  };
  const std::string no_tool = "run SDK tool " + at("sdk/bin/zurcc") + " <- " + kMissing;
  const std::string no_configuration = "read " + at("cfg") + " <- " + kMissing;
  const Case cases[] = {
      // A reused package needs no tools, but the device inputs.
      {"reused package", {"--workload", "attention-smoke", "--reuse-package"}, Road::GraphWorkload, no_configuration},
      {"built package", {"--workload", "attention-smoke"}, Road::GraphWorkload, no_tool},
      // Runs that end before the device need no configuration.
      {"inspection", {"--reuse-package", "--inspect-exchanges"}, Road::GraphWorkload, ""},
      {"expansion", {"--benchmark-expansion", at("out/e.json")}, Road::GraphWorkload, no_tool},
      {"export and replay", {"--export-exchange-schedule", at("out/x.json"), "--exchange-replay-phase", "1"},
       Road::GraphWorkload, no_tool},
      // The other roads read no tile mapping and write none of those files.
      {"exchange stress", {"--tile-mapping", at("none.json")}, Road::ExchangeStress, no_tool},
      {"exchange stress, reused", {"--reuse-package", "--tile-mapping", at("none.json")}, Road::ExchangeStress,
       no_configuration},
      {"schedule replay", {"--reuse-package", "--profile-output", at("absent/p.json")}, Road::ScheduleReplay,
       no_configuration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fs::remove(root() / "cfg");
    fs::remove(root() / "sdk/bin/zurcc");
    EXPECT_EQ(check(c.options, c.road), c.error);
  }
  // With the tools present the early exits pass without a configuration.
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--benchmark-expansion", at("out/e.json")},
        std::vector<std::string>{"--capture-exchange-schedule", at("out/s.json")},
        std::vector<std::string>{"--export-exchange-schedule", at("out/x.json")}}) {
    SCOPED_TRACE(options.front());
    SetUp();
    fs::remove(root() / "cfg");
    EXPECT_EQ(check(options), "");
  }
}

// Outputs that cannot work are refused before anything is built, each with
// the path as given and the reason: where links lead, what is there, and (as
// root) a link another user planted in a shared sticky directory.
TEST_F(RunInputs, EveryOutputThatCannotWorkIsRefusedWithItsPath) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string path;
    std::string reason;  // empty: accepted
  };
  const std::string missing = "No such file or directory";
  const std::string package = at("p.zurexe");
  const Case cases[] = {
      {"package at a link to a directory", {"--package", at("to-out")}, at("to-out"), "Is a directory"},
      {"package at a dangling link into a missing directory", {"--package", at("dangling")}, at("dangling"),
       missing + " (" + at("missing") + ")"},
      {"package at a link loop", {"--package", at("loop")}, at("loop"), "Too many levels of symbolic links"},
      {"package at a FIFO", {"--package", at("pipe")}, at("pipe"), "a FIFO, not a regular file"},
      {"package at /dev/null", {"--package", "/dev/null"}, "/dev/null", "a character device, not a regular file"},
      {"package at a directory", {"--package", at("out")}, at("out"), "Is a directory"},
      {"package through the user's own link", {"--package", at("to-file")}, "", ""},
      {"export at a link to a directory", {"--export-exchange-schedule", at("to-out")}, at("to-out"),
       "Is a directory"},
      {"export into a FIFO", {"--export-exchange-schedule", at("pipe")}, "", ""},
      {"profile at a dangling link into a missing directory",
       {"--workload", "attention-smoke", "--profile-output", at("dangling")}, at("dangling"),
       missing + " (" + at("missing") + ")"},
      {"search state below a file", {"--save-search-state", at("cfg/s.json")}, at("cfg/s.json"), "Not a directory"},
      {"search state in directories still to make", {"--save-search-state", at("new/deeper/s.json")}, "", ""},
      {"memory profiles in a file", {"--memory-profile-directory", at("cfg")}, at("cfg"), "Not a directory"},
      {"reference inputs in a file", {"--reference-run", "--save-reference-inputs", at("cfg")}, at("cfg"),
       "Not a directory"},
      {"reference inputs below a file", {"--reference-run", "--save-reference-inputs", at("cfg/saved")},
       at("cfg/saved"), "Not a directory"},
      {"reference inputs behind a dangling link", {"--reference-run", "--save-reference-inputs", at("dangling")},
       at("dangling"), missing + " (" + at("missing") + ")"},
      {"reference inputs in a directory still to make",
       {"--reference-run", "--save-reference-inputs", at("new/saved")}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fs::create_symlink(root() / "out", root() / "to-out");
    fs::create_symlink(root() / "missing" / "p.zurexe", root() / "dangling");
    fs::create_symlink("loop", root() / "loop");
    touch("out/kept.zurexe");
    fs::create_symlink(root() / "out" / "kept.zurexe", root() / "to-file");
    ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0666), 0);
    std::vector<std::string> options = c.options;
    if (std::ranges::find(options, "--package") == options.end()) {
      options.insert(options.end(), {"--package", package});
    }
    EXPECT_EQ(check(options), c.reason.empty() ? "" : "write " + c.path + " <- " + c.reason);
    fs::remove_all(root());
    fs::create_directories(root());
  }

  if (::geteuid() != 0) return;  // links of other users need root to make
  SetUp();
  fs::create_directories(root() / "shared");
  fs::permissions(root() / "shared", fs::perms::all | fs::perms::sticky_bit);
  const fs::path planted = root() / "shared" / "quorvel.zurexe";
  fs::create_symlink(root() / "out" / "important", planted);
  ASSERT_EQ(::lchown(planted.c_str(), 4242, 4242), 0);
  EXPECT_EQ(check({"--package", planted.string()}),
            "write " + planted.string() + " <- symlink " + planted.string() +
                " in the sticky world-writable directory " + (root() / "shared").string() +
                " belongs to uid 4242, neither the runner nor the directory's owner: not followed");

  // The device lock is found the same way before the build; the runner's own
  // link, or a lock still to make, is fine, and a road that stops before the
  // device does not look at it.
  const fs::path lock = root() / "shared" / "zur.lock";
  fs::create_symlink(root() / "out" / "important", lock);
  ASSERT_EQ(::lchown(lock.c_str(), 4242, 4242), 0);
  EXPECT_EQ(check({"--device-lock", lock.string()}),
            "open device lock " + lock.string() + " <- symlink " + lock.string() +
                " in the sticky world-writable directory " + (root() / "shared").string() +
                " belongs to uid 4242, neither the runner nor the directory's owner: not followed");
  EXPECT_EQ(check({"--device-lock", lock.string(), "--inspect-exchanges"}), "");
  EXPECT_FALSE(fs::exists(root() / "out" / "important"));
  EXPECT_EQ(check({"--device-lock", (root() / "shared" / "new.lock").string()}), "");
  EXPECT_EQ(check({"--device-lock", (root() / "missing" / "zur.lock").string()}),
            "open device lock " + (root() / "missing" / "zur.lock").string() + " <- " + kMissing);
}

// The configuration image is read once, by the checks before the build, and
// the device step takes it from there: a pipe (as a process substitution
// gives it) keeps working, and a FIFO that no process writes ends the run at
// once, naming it, instead of making the device step wait for good after the
// whole build.
TEST_F(RunInputs, TheConfigurationIsReadOnceBeforeTheBuild) {
  const std::string image("ZURCFG1\0\1\0\0\0\x10\x20\0\0\1\0\0\0", 20);
  std::ofstream(root() / "cfg", std::ios::binary) << image;
  const std::vector<std::string> package = {"--package", at("out/p.zurexe")};
  const auto regular = arguments_with(at("cfg"), package);
  auto from_file = checked_values(regular);
  ASSERT_TRUE(from_file) << chain(from_file.error());
  EXPECT_EQ(from_file->configuration_image, std::vector<std::uint8_t>(image.begin(), image.end()));

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], image.data(), image.size()), static_cast<ssize_t>(image.size()));
  ::close(ends[1]);
  const auto piped = arguments_with("/proc/self/fd/" + std::to_string(ends[0]), package);
  auto from_pipe = checked_values(piped);
  ASSERT_TRUE(from_pipe) << chain(from_pipe.error());
  // The pipe is empty now: only the bytes the checks kept can reach the device.
  auto inputs = quorvel::read_device_inputs(piped, *from_pipe);
  ::close(ends[0]);
  ASSERT_TRUE(inputs) << chain(inputs.error());
  EXPECT_EQ(inputs->configuration, std::vector<std::uint8_t>(image.begin(), image.end()));

  // A check still waiting after a generous while is let go by opening and
  // closing the FIFO's writing end, which ends it with another message.
  const fs::path fifo = root() / "cfg.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto unwritten = arguments_with(fifo.string(), package);
  auto checking = std::async(std::launch::async, [&] { return checked_values(unwritten); });
  if (checking.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  auto from_fifo = checking.get();
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(chain(from_fifo.error()), "read " + fifo.string() + " <- no process is writing the FIFO");
}

// The option a help line names, when it takes a value: its value name follows.
std::optional<std::string> value_option(const std::string& line) {
  if (!line.starts_with("  --")) return std::nullopt;
  std::istringstream words(line);
  std::string name;
  std::string value;
  words >> name >> value;
  std::string expected = name.substr(2);
  for (char& c : expected) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (value != expected && !value.starts_with(expected + "=")) return std::nullopt;
  return name;
}

// A command line giving `option` the value `value`, with the options it
// requires (found from the parser's own refusals), parsed.
std::expected<quorvel::Arguments, std::string> parsed_with(const std::string& option, const std::string& value,
                                                           const std::set<std::string>& value_options) {
  std::vector<std::string> args = {option == "CONFIGURATION" ? value : "cfg"};
  if (option != "--sdk") args.insert(args.end(), {"--sdk", "sdk"});
  if (option != "CONFIGURATION") args.insert(args.end(), {option, value});
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto p = parse(args);
    if (p.result) return *p.result;
    const auto requires_at = p.err.find(" requires --");
    if (requires_at == std::string::npos) return std::unexpected(p.err);
    std::istringstream rest(p.err.substr(requires_at + 10));
    std::string required;
    rest >> required;
    args.push_back(required);
    if (value_options.contains(required)) args.push_back("1");
  }
  return std::unexpected("requirements without end for " + option);
}

// Every option of the command line whose value is a path, which the parser
// alone takes as raw bytes, is in the table of path options under its own
// field, and the table names no other: a new option that names an output
// cannot escape the checks unnoticed.
TEST(PathOptions, EveryOptionThatNamesAPathIsInTheTable) {
  EnvOverride no_sdk("ZUR_SDK_ENABLED", std::nullopt);
  std::set<std::string> value_options;
  std::istringstream help(parse({"--help"}).out);
  for (std::string line; std::getline(help, line);) {
    if (auto name = value_option(line)) value_options.insert(*name);
  }
  ASSERT_TRUE(value_options.contains("--package"));
  std::set<std::string> path_options = {"CONFIGURATION"};
  for (const std::string& option : value_options) {
    auto probe = parsed_with(option, "\xff", value_options);
    if (probe || probe.error().find("invalid UTF-8 in the value of " + option) == std::string::npos) {
      path_options.insert(option);
    }
  }
  std::set<std::string> listed;
  for (const quorvel::PathOption& row : quorvel::path_options()) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(listed.insert(std::string(row.name)).second) << "listed twice";
    const std::string sentinel = "/given/to/" + std::string(row.name);
    auto arguments = parsed_with(std::string(row.name), sentinel, value_options);
    ASSERT_TRUE(arguments) << arguments.error();
    EXPECT_EQ(row.value(*arguments), fs::path(sentinel));
    // Everything but an input is checked where the road uses it.
    EXPECT_EQ(row.written != nullptr, row.use != quorvel::PathUse::Read);
  }
  EXPECT_EQ(listed, path_options);
}

// The road runs those checks before it compiles anything: a package path that
// cannot take the package ends the run with nothing built (the kernel cache,
// which the first build fills, stays empty).
TEST_F(RunInputs, TheGraphRoadRefusesAnOutputBeforeItBuilds) {
  fs::create_symlink(root() / "out", root() / "to-out");
  const fs::path cache = root() / "kernel-cache";
  EnvOverride kernel_cache("ZUR_KERNEL_CACHE", cache.string());
  std::ostringstream out;
  std::ostringstream err;
  const int status = quorvel::run_main(
      command({(zur_common::testing::source_dir() / "zur-sim/device/data/empty_capture.zurcfg").string(), "--sdk",
               zur_common::testing::built_sdk().string(), "--device", "sim:z600", "--workload", "gemm-smoke",
               "--tiles", "64", "--package", at("to-out")}),
      out, err);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.str(), "Error: write " + at("to-out") + "\n\nCaused by:\n    Is a directory\n");
  EXPECT_TRUE(!fs::exists(cache) || fs::is_empty(cache));
  EXPECT_TRUE(fs::is_empty(root() / "out"));
}

}  // namespace

}  // namespace run_inputs_test
