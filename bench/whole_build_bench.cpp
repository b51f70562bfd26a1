// The whole package build as a user runs it: the program itself, with default
// options, building the package of gemm-smoke and of mlp-smoke for the full
// Z600 and stopping before the device. Each build runs in a child process of
// its own, with an empty kernel cache, so its CPU time and peak resident
// memory are its own (from wait4), not a high-water mark shared with earlier
// builds in this process.
//
// When ZUR_BENCH_BASELINE_BUILD names another build directory (one holding
// quorvel/quorvel and sdk/, e.g. a release build of an older commit), the same
// builds run with that program too, side by side in one sitting, under names
// ending in "/baseline".
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace whole_build_bench {

namespace {

namespace fs = std::filesystem;

struct Program {
  fs::path quorvel;
  fs::path sdk;
};

struct ChildRun {
  int status = -1;
  double cpu_seconds = 0;
  double peak_resident_bytes = 0;
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Runs `arguments` with `environment` added to this process's and waits for it.
ChildRun run_child(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> variables(environment);
  for (char** variable = environ; *variable != nullptr; ++variable) variables.emplace_back(*variable);
  std::vector<char*> envp;
  for (const std::string& variable : variables) envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The build's log lines would drown the benchmark table.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ChildRun run;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  rusage usage{};
  if (wait4(pid, &run.status, 0, &usage) != pid) return run;
  run.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  run.peak_resident_bytes = static_cast<double>(usage.ru_maxrss) * 1024.0;
  return run;
}

void BM_WholeBuild(benchmark::State& state, Program program, std::string workload) {
  const fs::path work = fs::temp_directory_path() / ("quorvel-whole-build-" + std::to_string(getpid()));
  const fs::path configuration = fs::path(ZUR_HAND_PACKAGE_SOURCE_DIR) / "zur-sim/device/data/empty_capture.zurcfg";
  ChildRun total;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(work);
    fs::create_directories(work / "kernels");
    state.ResumeTiming();
    const ChildRun run = run_child({program.quorvel.string(), configuration.string(), "--sdk", program.sdk.string(),
                                    "--device", "sim:z600", "--workload", workload, "--tiles", "1472", "--package",
                                    (work / "package.zurexe").string(), "--inspect-exchanges"},
                                   {"ZUR_KERNEL_CACHE=" + (work / "kernels").string()});
    if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
      state.SkipWithError(("the build of " + workload + " failed").c_str());
      break;
    }
    total.cpu_seconds += run.cpu_seconds;
    total.peak_resident_bytes = std::max(total.peak_resident_bytes, run.peak_resident_bytes);
  }
  fs::remove_all(work);
  state.counters["cpu_seconds"] = benchmark::Counter(total.cpu_seconds, benchmark::Counter::kAvgIterations);
  state.counters["peak_resident_bytes"] = total.peak_resident_bytes;
}

void register_program(const Program& program, const std::string& suffix) {
  for (const char* workload : {"gemm-smoke", "mlp-smoke"}) {
    benchmark::RegisterBenchmark(("BM_WholeBuild/" + std::string(workload) + "_1472" + suffix).c_str(), BM_WholeBuild,
                                 program, std::string(workload))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  }
}

[[maybe_unused]] const bool registered = [] {
  const fs::path own = ZUR_BENCH_BINARY_DIR;
  register_program(Program{own / "quorvel/quorvel", own / "sdk"}, "");
  if (const char* baseline = std::getenv("ZUR_BENCH_BASELINE_BUILD"); baseline != nullptr && *baseline != '\0') {
    register_program(Program{fs::path(baseline) / "quorvel/quorvel", fs::path(baseline) / "sdk"}, "/baseline");
  }
  return true;
}();

}  // namespace

}  // namespace whole_build_bench
