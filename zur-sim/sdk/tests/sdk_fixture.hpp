// Helpers of the stand-in SDK tests: a scratch directory, the built SDK and
// tool runs with their output captured.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zur-common/testing/scratch.hpp"

extern char** environ;

namespace zur_sim::sdk::testing {

namespace fs = std::filesystem;

using zur_common::testing::read_text;
using zur_common::testing::ScratchDir;
using zur_common::testing::write_text;

using zur_common::testing::binary_dir;

inline fs::path sdk_dir() { return binary_dir() / "sdk"; }

// The device sources of the tree the tests were built from.
inline fs::path device_dir() { return zur_common::testing::source_dir() / "device"; }

struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs an SDK tool (no shell) with its standard output and error captured.
inline ToolRun run_tool(const std::string& tool, const std::vector<std::string>& arguments, const fs::path& scratch) {
  const fs::path program = sdk_dir() / "bin" / tool;
  const fs::path out = scratch / "tool.out", err = scratch / "tool.err";
  std::vector<std::string> storage{program.native()};
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  ToolRun run;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = read_text(out);
  run.err = read_text(err);
  return run;
}

}  // namespace zur_sim::sdk::testing
