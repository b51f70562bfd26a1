// The whole package build as a user runs it: the program itself, with default
// options, building the package of gemm-smoke and of mlp-smoke, and of the
// siglip attention, MLP and ViT benchmarks, for the full Z600 and stopping
// before the device. Each build runs in a child process of its own, with an
// empty kernel cache, so its CPU time and peak resident memory are its own
// (from wait4), not a high-water mark shared with earlier builds in this
// process. The siglip builds take minutes each (the ViT a quarter of an hour
// and gigabytes), so they join only a run whose --benchmark_filter names
// them (e.g. --benchmark_filter=WholeBuild/siglip-attention).
//
// When ZUR_BENCH_BASELINE_BUILD names another build directory (one holding
// quorvel/quorvel and sdk/, e.g. a release build of an older commit), the same
// builds run with that program too, side by side in one sitting, under names
// ending in "/baseline". Speed work must not change a package, so each
// baseline build's package is compared byte for byte with the one this
// program built just before it: the counter "same_package" is 1 when they are
// equal, and a difference fails the benchmark.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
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
  double wall_seconds = 0;
  double cpu_seconds = 0;
  double peak_resident_bytes = 0;
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// A child's peak resident memory starts at this process's high-water mark,
// which the kernel hands on at exec: resetting the mark to what this process
// holds now keeps the builds that ran earlier in it out of the child's peak.
void reset_own_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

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

  reset_own_peak_resident();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The build's log lines would drown the benchmark table.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ChildRun run;
  const auto started = std::chrono::steady_clock::now();
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  rusage usage{};
  if (wait4(pid, &run.status, 0, &usage) != pid) return run;
  run.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  run.peak_resident_bytes = static_cast<double>(usage.ru_maxrss) * 1024.0;
  return run;
}

// Whether two files hold the same bytes, read side by side a chunk at a time
// up to the first difference: the largest packages run to hundreds of
// megabytes, too many to hold two of them whole. The error names a file that
// cannot be read.
std::expected<bool, std::string> same_bytes(const fs::path& a, const fs::path& b) {
  constexpr std::streamsize chunk = 1 << 20;
  std::ifstream first(a, std::ios::binary);
  if (!first) return std::unexpected("cannot open " + a.string());
  std::ifstream second(b, std::ios::binary);
  if (!second) return std::unexpected("cannot open " + b.string());
  std::vector<char> first_chunk(chunk);
  std::vector<char> second_chunk(chunk);
  do {
    first.read(first_chunk.data(), chunk);
    second.read(second_chunk.data(), chunk);
    if (first.bad()) return std::unexpected("cannot read " + a.string());
    if (second.bad()) return std::unexpected("cannot read " + b.string());
    const std::streamsize count = first.gcount();
    if (count != second.gcount() || !std::equal(first_chunk.begin(), first_chunk.begin() + count,
                                                 second_chunk.begin())) {
      return false;
    }
  } while (first && second);
  return true;
}

// The package of each workload's last build with this program, kept until
// the baseline's build of that workload has been compared with it.
std::map<std::string, fs::path>& own_packages() {
  static std::map<std::string, fs::path> packages;
  return packages;
}

bool baseline_named() {
  const char* baseline = std::getenv("ZUR_BENCH_BASELINE_BUILD");
  return baseline != nullptr && *baseline != '\0';
}

void BM_WholeBuild(benchmark::State& state, Program program, std::string workload, bool baseline) {
  const fs::path work = fs::temp_directory_path() / ("quorvel-whole-build-" + std::to_string(getpid()));
  const fs::path kept = fs::temp_directory_path() / ("quorvel-whole-build-" + std::to_string(getpid()) + "-" +
                                                     workload + ".zurexe");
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
    total.wall_seconds += run.wall_seconds;
    total.cpu_seconds += run.cpu_seconds;
    total.peak_resident_bytes = std::max(total.peak_resident_bytes, run.peak_resident_bytes);
  }
  if (!baseline && baseline_named() && fs::exists(work / "package.zurexe")) {
    fs::copy_file(work / "package.zurexe", kept, fs::copy_options::overwrite_existing);
    own_packages()[workload] = kept;
  }
  if (baseline && own_packages().contains(workload) && !state.error_occurred()) {
    const fs::path own = own_packages()[workload];
    const auto same = same_bytes(own, work / "package.zurexe");
    fs::remove(own);
    own_packages().erase(workload);
    if (!same) {
      state.SkipWithError(("the packages of " + workload + " cannot be compared: " + same.error()).c_str());
    } else {
      state.counters["same_package"] = *same ? 1 : 0;
      if (!*same) state.SkipWithError(("the package of " + workload + " differs from this program's").c_str());
    }
  }
  fs::remove_all(work);
  state.counters["wall_seconds"] = benchmark::Counter(total.wall_seconds, benchmark::Counter::kAvgIterations);
  state.counters["cpu_seconds"] = benchmark::Counter(total.cpu_seconds, benchmark::Counter::kAvgIterations);
  state.counters["peak_resident_bytes"] = total.peak_resident_bytes;
}

// Whether this process's command line has a --benchmark_filter that mentions
// `word`. Benchmarks register before the library reads its flags, so the
// command line is read here as the kernel holds it.
bool filter_mentions(const std::string& word) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string argument;
  bool value_next = false;
  while (std::getline(in, argument, '\0')) {
    if (value_next && argument.find(word) != std::string::npos) return true;
    value_next = argument == "--benchmark_filter";
    if (argument.starts_with("--benchmark_filter=") && argument.find(word) != std::string::npos) return true;
  }
  return false;
}

// Each workload's build with this program and then, when a baseline is
// named, with the baseline's, so that the two of one workload run one after
// the other.
[[maybe_unused]] const bool registered = [] {
  const fs::path own = ZUR_BENCH_BINARY_DIR;
  std::vector<std::pair<Program, std::string>> programs{{Program{own / "quorvel/quorvel", own / "sdk"}, ""}};
  if (baseline_named()) {
    const fs::path baseline = std::getenv("ZUR_BENCH_BASELINE_BUILD");
    programs.emplace_back(Program{baseline / "quorvel/quorvel", baseline / "sdk"}, "/baseline");
  }
  std::vector<std::string> workloads{"gemm-smoke", "mlp-smoke"};
  if (filter_mentions("siglip")) {
    workloads.insert(workloads.end(),
                     {"siglip-attention-benchmark", "siglip-mlp-benchmark", "siglip-vit-benchmark"});
  }
  for (const std::string& workload : workloads) {
    for (const auto& [program, suffix] : programs) {
      benchmark::RegisterBenchmark(("BM_WholeBuild/" + workload + "_1472" + suffix).c_str(), BM_WholeBuild, program,
                                   workload, !suffix.empty())
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1);
    }
  }
  return true;
}();

}  // namespace

}  // namespace whole_build_bench
