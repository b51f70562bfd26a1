// The host reference's BLAS threads under limits on what the process may
// start and map, each observed in a fresh child process of this test program
// (or of the built program) placed under the limit: the library is given no
// more threads than the process may start and no more buffers than its
// memory limit leaves room for. It runs on fewer threads, down to one, or the
// product fails with an error; it never dies, hangs or spins.
#include "quorvel/diagnostic/host_sgemm.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorvel/diagnostic/blas_threads.hpp"
#include "quorvel/tests/road_test_support.hpp"
#include "zur-common/testing/logged_events.hpp"
#include "zur-common/testing/scratch.hpp"

namespace diagnostic_blas_limits_test {

namespace {

namespace fs = std::filesystem;
using quorvel::diagnostic::host_sgemm;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr const char* kReportVariable = "QUORVEL_TEST_BLAS_LIMITS_REPORT";
constexpr const char* kScenarioVariable = "QUORVEL_TEST_BLAS_LIMITS_SCENARIO";
constexpr std::uint64_t kMiB = 1 << 20;

std::size_t thread_count() {
  std::size_t threads = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++threads;
  return threads;
}

std::uint64_t address_space_in_use() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// Waits until the process's mappings stop growing: the library's threads
// start, and map their buffers, on their own time after the first product,
// later still on a loaded machine.
void settle_address_space() {
  std::uint64_t seen = address_space_in_use();
  for (int unchanged = 0, polls = 0; unchanged < 10 && polls < 500; ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::uint64_t now = address_space_in_use();
    unchanged = now == seen ? unchanged + 1 : 0;
    seen = now;
  }
}

// Lets the process map `bytes` more than it has mapped now.
void limit_address_space_to(std::uint64_t bytes) {
  const rlimit limit{address_space_in_use() + bytes, RLIM_INFINITY};
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);
}

// An n × n product of ones: its elements are n, or the error's text.
std::string product(std::uint32_t n) {
  const std::vector<float> ones(std::size_t{n} * n, 1.0f);
  std::vector<float> out(ones.size());
  auto done = host_sgemm(ones, ones, out, n, n, n, n, n, false, false);
  return fmt::format("product {}: {}", n, done ? fmt::format("{}", out[0]) : done.error().message);
}

// The child side. Scenarios:
//   "products": two products under whatever limit the parent set;
//   "memory MiB": two products after allowing MiB more address space than the process has mapped;
//   "shrinking": a product, then a larger one after allowing 160 MiB more.
// The lines logged and the products' results go to the report, then the
// threads of the process. In an ordinary run there is nothing to do.
TEST(DiagnosticBlasLimitsChild, RunProducts) {
  const char* report = std::getenv(kReportVariable);
  if (report == nullptr) return;
  const std::string scenario = std::getenv(kScenarioVariable);
  std::vector<std::string> results;
  auto lines = zur_common::testing::logged_events("info,quorvel::diagnostic=debug", [&] {
    if (scenario.starts_with("memory ")) limit_address_space_to(std::stoull(scenario.substr(7)) * kMiB);
    results.push_back(product(2));
    if (scenario == "shrinking") {
      settle_address_space();
      limit_address_space_to(160 * kMiB);
    }
    results.push_back(product(scenario == "shrinking" ? 1024 : 256));
  });
  lines.insert(lines.end(), results.begin(), results.end());
  lines.push_back(fmt::format("threads={}", thread_count()));
  std::ofstream file(report);
  for (const auto& line : lines) file << line << "\n";
}

// A pids cgroup of its own for a child, under the hierarchy this process
// is in, where the machine lets the test make one; removed at the end.
class PidsCgroup {
 public:
  static std::optional<PidsCgroup> create(std::uint64_t most_tasks) {
    const auto parent = own_pids_directory();
    if (!parent) return std::nullopt;
    static int serial = 0;
    const fs::path path = *parent / fmt::format("quorvel-blas-limits-{}-{}", ::getpid(), ++serial);
    std::error_code error;
    if (!fs::create_directory(path, error)) return std::nullopt;
    PidsCgroup group(path);
    std::ofstream(path / "pids.max") << most_tasks;
    if (!fs::exists(path / "pids.max") || !fs::exists(path / "cgroup.procs")) return std::nullopt;
    return group;
  }

  PidsCgroup(PidsCgroup&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ~PidsCgroup() {
    std::error_code error;
    if (!path_.empty()) fs::remove(path_, error);
  }

  fs::path procs() const { return path_ / "cgroup.procs"; }

 private:
  explicit PidsCgroup(fs::path path) : path_(std::move(path)) {}

  // The directory of this process's cgroup in a hierarchy with the pids
  // controller (v1, or v2 where it is enabled for children).
  static std::optional<fs::path> own_pids_directory() {
    std::ifstream cgroups("/proc/self/cgroup");
    std::string legacy;
    std::string unified;
    for (std::string line; std::getline(cgroups, line);) {
      const auto first = line.find(':');
      const auto second = line.find(':', first + 1);
      const std::string controllers = line.substr(first + 1, second - first - 1);
      if (line.starts_with("0::")) unified = line.substr(second + 1);
      if (("," + controllers + ",").find(",pids,") != std::string::npos) legacy = line.substr(second + 1);
    }
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
      std::vector<std::string> fields;
      for (std::size_t at = 0; at <= line.size();) {
        const auto end = std::min(line.find(' ', at), line.size());
        fields.push_back(line.substr(at, end - at));
        at = end + 1;
      }
      const auto dash = std::find(fields.begin(), fields.end(), "-");
      if (std::distance(dash, fields.end()) < 4 || fields[3] != "/") continue;
      if (*(dash + 1) == "cgroup" && ("," + *(dash + 3) + ",").find(",pids,") != std::string::npos &&
          !legacy.empty()) {
        return fs::path(fields[4]) / legacy.substr(1);
      }
      if (*(dash + 1) == "cgroup2" && !unified.empty()) {
        const fs::path own = fs::path(fields[4]) / unified.substr(1);
        std::ifstream enabled(own / "cgroup.subtree_control");
        const std::string controllers((std::istreambuf_iterator<char>(enabled)), std::istreambuf_iterator<char>());
        if (controllers.find("pids") != std::string::npos) return own;
      }
    }
    return std::nullopt;
  }

  fs::path path_;
};

// Writes the decimal pid without allocating: the forked child of a threaded
// test program may only make async-signal-safe calls.
void join_cgroup(const char* procs) {
  char digits[24];
  int at = sizeof digits;
  for (pid_t pid = ::getpid(); pid > 0; pid /= 10) digits[--at] = static_cast<char>('0' + pid % 10);
  const int fd = ::open(procs, O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::write(fd, digits + at, sizeof digits - at) < 0) ::_exit(126);
  ::close(fd);
}

struct ChildRun {
  int status = -1;
  bool spun = false;  // still running at the deadline, and killed
  std::vector<std::string> lines;
};

// Waits for `pid`, killing it once it has run for `patience`.
ChildRun wait_for(pid_t pid, std::chrono::seconds patience) {
  ChildRun run;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (::waitpid(pid, &run.status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &run.status, 0);
      run.spun = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return run;
}

// Runs the child test in a fresh process of this program, with no BLAS or
// OpenMP thread count in its environment, in `cgroup` when given.
ChildRun child_products(const std::string& scenario, const PidsCgroup* cgroup = nullptr) {
  zur_common::testing::ScratchDir scratch("blas-limits");
  const std::string report = (scratch.path() / "report.txt").string();
  std::vector<std::string> environment = {std::string(kReportVariable) + "=" + report,
                                          std::string(kScenarioVariable) + "=" + scenario};
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string entry = *variable;
    if (entry.starts_with("OPENBLAS_NUM_THREADS=") || entry.starts_with("OMP_NUM_THREADS=") ||
        entry.starts_with("GOTO_NUM_THREADS=") || entry.starts_with("GTEST_") || entry.starts_with(kReportVariable) ||
        entry.starts_with(kScenarioVariable)) {
      continue;
    }
    environment.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=DiagnosticBlasLimitsChild.RunProducts";
  char* argv[] = {self.data(), filter.data(), nullptr};
  const std::string procs = cgroup != nullptr ? cgroup->procs().string() : "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    if (!procs.empty()) join_cgroup(procs.c_str());
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ChildRun run = wait_for(pid, std::chrono::seconds(60));
  std::ifstream file(report);
  for (std::string line; std::getline(file, line);) run.lines.push_back(line);
  return run;
}

std::string describe(const ChildRun& run) {
  std::string text = run.spun ? "still running after 60 s, killed; " : "";
  text += WIFSIGNALED(run.status) ? fmt::format("killed by signal {}", WTERMSIG(run.status))
                                  : fmt::format("exit status {}", WEXITSTATUS(run.status));
  for (const auto& line : run.lines) text += "\n  " + line;
  return text;
}

bool exited_cleanly(const ChildRun& run) { return !run.spun && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0; }

std::uint32_t wanted_threads() { return std::min(4u, quorvel::diagnostic::available_parallelism()); }

// Lines logged when the library gets `threads` of the threads wanted.
std::vector<std::string> configured(std::uint32_t threads, const std::string& limited_by) {
  std::vector<std::string> lines;
  if (threads < wanted_threads()) {
    lines.push_back(fmt::format(
        "INFO quorvel::diagnostic: host reference BLAS runs on fewer threads than wanted threads={} wanted={} {}",
        threads, wanted_threads(), limited_by));
  }
  lines.push_back(fmt::format("INFO quorvel::diagnostic: configured host reference BLAS threads={}", threads));
  return lines;
}

// The library starts only the threads the pids cgroup leaves: none beside
// the caller when the cgroup is full, and one when it has room for one.
TEST(DiagnosticBlasLimits, TheLibraryStartsOnlyTheThreadsThePidsCgroupLeaves) {
  for (const std::uint64_t most_tasks : {1, 2}) {
    auto cgroup = PidsCgroup::create(most_tasks);
    if (!cgroup) GTEST_SKIP() << "this machine lets the test make no pids cgroup";
    const ChildRun run = child_products("products", &*cgroup);
    ASSERT_TRUE(exited_cleanly(run)) << describe(run);
    const auto threads = static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted_threads(), most_tasks));
    std::vector<std::string> expected =
        configured(threads, fmt::format("tasks_left=Some({}) memory_left_mib=None", most_tasks - 1));
    for (const std::string line : {"product 2: 2", "product 256: 256"}) expected.push_back(line);
    expected.push_back(fmt::format("threads={}", threads));
    EXPECT_EQ(run.lines, expected) << "pids.max " << most_tasks;
  }
}

// Under an address-space limit the library gets the threads whose stacks
// and buffers fit, down to one; where not even one thread's buffer fits,
// every product fails with an error naming the limit.
TEST(DiagnosticBlasLimits, TheLibraryGetsOnlyTheBuffersTheAddressSpaceLimitLeaves) {
  const ChildRun one = child_products("memory 256");
  ASSERT_TRUE(exited_cleanly(one)) << describe(one);
  ASSERT_EQ(one.lines.size(), wanted_threads() > 1 ? 5u : 4u) << describe(one);
  if (wanted_threads() > 1) {
    EXPECT_THAT(one.lines[0], MatchesRegex("INFO quorvel::diagnostic: host reference BLAS runs on fewer threads than "
                                           "wanted threads=1 wanted=[0-9]+ tasks_left=.* memory_left_mib=Some\\([0-9]+\\)"));
  }
  EXPECT_THAT(std::vector(one.lines.end() - 4, one.lines.end()),
              ElementsAre("INFO quorvel::diagnostic: configured host reference BLAS threads=1", "product 2: 2",
                          "product 256: 256", "threads=1"));

  const ChildRun none = child_products("memory 96");
  ASSERT_TRUE(exited_cleanly(none)) << describe(none);
  const std::string refused =
      "product [0-9]+: not enough memory left for the host reference BLAS: it needs 129 MiB, [0-9]+ MiB are left "
      "under the process's address-space limit of [0-9]+ MiB";
  EXPECT_THAT(none.lines, ElementsAre(MatchesRegex(refused), MatchesRegex(refused), "threads=1")) << describe(none);
}

// A limit that tightens after the threads started leaves the next product
// fewer of them, since each thread maps its buffer at its first product.
TEST(DiagnosticBlasLimits, ALimitSetLaterLeavesLaterProductsFewerThreads) {
  const ChildRun run = child_products("shrinking");
  ASSERT_TRUE(exited_cleanly(run)) << describe(run);
  ASSERT_GE(run.lines.size(), 4u) << describe(run);
  EXPECT_EQ(run.lines[0], fmt::format("INFO quorvel::diagnostic: configured host reference BLAS threads={}",
                                      wanted_threads()));
  EXPECT_THAT(std::vector(run.lines.end() - 3, run.lines.end()),
              ElementsAre("product 2: 2", "product 1024: 1024", fmt::format("threads={}", wanted_threads())));
  if (wanted_threads() > 1) {
    EXPECT_THAT(run.lines[1], StartsWith("DEBUG quorvel::diagnostic: host reference BLAS threads set for the memory "
                                         "left threads=1 "));
  }
}

// The built program in a pids cgroup passes and exits 0: with room for its
// own threads and a few more, its BLAS threads cut to the room left instead
// of crashing at exit; with room for far fewer threads than it has cores
// down to two, its task pool and the threads beside it sized to the room at
// start, where a worker or the device's executor refused later ended it.
TEST(DiagnosticBlasLimits, AProgramRunInAPidsCgroupPassesAndExitsZero) {
  namespace rt = quorvel_road_test;
  if (!PidsCgroup::create(1)) GTEST_SKIP() << "this machine lets the test make no pids cgroup";
  rt::use_test_kernel_cache();
  zur_common::testing::ScratchDir scratch("blas-limits-program");
  const std::string program = (zur_common::testing::binary_dir() / "quorvel/quorvel").string();
  const auto run = [&](const std::string& enter, int* status) {
    const std::string command = fmt::format(
        "{}exec env -u OPENBLAS_NUM_THREADS -u OMP_NUM_THREADS SPDLOG_LEVEL=warn '{}' '{}' --sdk '{}' "
        "--device sim:z600 --workload mlp-smoke --tiles 64 --package '{}' 2>&1",
        enter, program, rt::capture_path().string(), rt::sdk_path().string(), (scratch.path() / "p.zurexe").string());
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    char buffer[4096];
    for (std::size_t n; pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      output.append(buffer, n);
    }
    *status = pipe != nullptr ? ::pclose(pipe) : -1;
    return output;
  };
  // The kernel cache is filled first: the SDK's tools, one process each,
  // would not fit in the cgroup beside the program's threads.
  int status = -1;
  const std::string warm = run("", &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << warm;
  for (const std::uint64_t most_tasks : {std::uint64_t{quorvel::diagnostic::available_parallelism()} + 3,
                                         std::uint64_t{6}, std::uint64_t{2}}) {
    SCOPED_TRACE(fmt::format("pids.max {}", most_tasks));
    auto cgroup = PidsCgroup::create(most_tasks);
    ASSERT_TRUE(cgroup.has_value());
    const std::string output = run(fmt::format("echo $$ > '{}' && ", cgroup->procs().string()), &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << output;
    EXPECT_THAT(output, ::testing::HasSubstr("hardwareTest=PASS\n"));
    EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("OpenBLAS")));
  }
}

}  // namespace

}  // namespace diagnostic_blas_limits_test
