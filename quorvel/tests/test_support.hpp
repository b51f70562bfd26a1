// Helpers of the program's tests: parsing a command line, running the whole
// program in a scratch working directory with recording roads, and golden
// files kept beside the tests.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel/app.hpp"
#include "quorvel/command_line.hpp"
#include "zur-common/testing/golden.hpp"
#include "zur-common/testing/scratch.hpp"

namespace quorvel_test {

namespace fs = std::filesystem;
using zur_common::testing::EnvOverride;
using zur_common::testing::ScratchDir;

struct Parsed {
  std::expected<quorvel::Arguments, quorvel::ParseExit> result;
  std::string out;
  std::string err;
};

inline std::vector<std::string> command(std::vector<std::string> args) {
  args.insert(args.begin(), "quorvel");
  return args;
}

inline Parsed parse(std::vector<std::string> args) {
  std::ostringstream out;
  std::ostringstream err;
  auto result = quorvel::parse_command_line(command(std::move(args)), out, err);
  return Parsed{std::move(result), out.str(), err.str()};
}

// Parses a command line that must be accepted.
inline quorvel::Arguments parsed(std::vector<std::string> args) {
  auto p = parse(std::move(args));
  if (!p.result) ADD_FAILURE() << "refused: " << p.err;
  return p.result ? *p.result : quorvel::Arguments{};
}

// The working directory changed for one scope.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& path) : saved_(fs::current_path()) { fs::current_path(path); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;
  ~WorkingDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// What a recording road saw.
struct Handover {
  quorvel::Road road;
  quorvel::Arguments arguments;
  quorvel::StartupValues values;
};

// The last hand-over and the error the recording roads return (none: success).
inline std::optional<Handover>& last_handover() {
  static std::optional<Handover> handover;
  return handover;
}
inline std::optional<zur_common::Error>& road_error() {
  static std::optional<zur_common::Error> error;
  return error;
}

template <quorvel::Road R>
std::expected<void, zur_common::Error> recording_road(const quorvel::Arguments& arguments,
                                                      const quorvel::StartupValues& values, std::ostream&,
                                                      std::ostream&) {
  last_handover() = Handover{R, arguments, values};
  if (road_error()) return std::unexpected(*road_error());
  return {};
}

inline quorvel::Roads recording_roads() {
  return quorvel::Roads{
      .exchange_stress = recording_road<quorvel::Road::ExchangeStress>,
      .schedule_replay = recording_road<quorvel::Road::ScheduleReplay>,
      .graph_workload = recording_road<quorvel::Road::GraphWorkload>,
  };
}

struct ProgramRun {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs the whole program in a fresh working directory (so no `.env` of the
// tree is found) with recording roads and without an SDK in the environment.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    last_handover().reset();
    road_error().reset();
  }

  ProgramRun run(std::vector<std::string> args) {
    WorkingDirectory cd(scratch_.path());
    std::ostringstream out;
    std::ostringstream err;
    const int status = quorvel::run_main(command(std::move(args)), out, err, recording_roads());
    return ProgramRun{status, out.str(), err.str()};
  }

  const fs::path& scratch() const { return scratch_.path(); }

 private:
  ScratchDir scratch_{"quorvel-test"};
  EnvOverride sdk_{"ZUR_SDK_ENABLED", std::nullopt};
};

inline fs::path golden_path(const std::string& name) {
  return zur_common::testing::source_dir() / "quorvel/tests/golden" / name;
}

inline void expect_golden(const std::string& name, const std::string& actual) {
  zur_common::testing::expect_golden(golden_path(name), actual);
}

}  // namespace quorvel_test
