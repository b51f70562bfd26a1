// The checks of what a road reads and writes, made before it builds: each
// missing input or output directory is named with its path, only where the
// road will use it, and in a fixed order.
#include "quorvel/run_inputs.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel/startup_values.hpp"
#include "quorvel/tests/test_support.hpp"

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
    fs::create_directories(root() / "fixture");
    fs::create_directories(root() / "out");
  }

  fs::path root() const { return scratch_.path(); }
  std::string at(const std::string& name) const { return (root() / name).string(); }

  void touch(const std::string& name) {
    fs::create_directories((root() / name).parent_path());
    std::ofstream(root() / name) << "x";
  }

  // The whole chain, outer first, joined by " <- "; empty when the checks pass.
  std::string check(std::vector<std::string> options, Road road = Road::GraphWorkload) {
    std::vector<std::string> args = {at("cfg"), "--sdk", at("sdk")};
    args.insert(args.end(), options.begin(), options.end());
    const quorvel::Arguments arguments = parsed(args);
    auto values = quorvel::derive_startup_values(arguments);
    EXPECT_TRUE(values.has_value());
    auto checked = quorvel::check_run_inputs(arguments, *values, road);
    if (checked) return "";
    std::string text = checked.error().message;
    for (auto cause = checked.error().source; cause; cause = cause->source) text += " <- " + cause->message;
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

}  // namespace

}  // namespace run_inputs_test
