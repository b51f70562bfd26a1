// The host matrix product: argument checks in their order, the row-major
// product with either transpose, and the once-per-process BLAS thread set-up,
// observed in fresh child processes of this test program.
#include "quorvel/diagnostic/host_sgemm.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "zur-common/testing/logged_events.hpp"
#include "zur-common/testing/scratch.hpp"

namespace {

using quorvel::diagnostic::host_sgemm;

TEST(DiagnosticHostSgemm, ChecksDimensionsInOrderBeforeTheOutputLength) {
  struct Case {
    std::uint32_t m, n, k, lda, ldb;
    std::size_t output;
    const char* error;  // null: accepted
  };
  constexpr std::uint32_t kTooBig = 1u << 31;
  const Case cases[] = {
      {2, 2, 2, kTooBig, 2, 5, "out of range integral type conversion attempted"},  // before the length check
      {2, 2, 2, 2, kTooBig, 4, "out of range integral type conversion attempted"},
      {kTooBig, 2, 2, 2, 2, 4, "out of range integral type conversion attempted"},
      {2, 2, 2, 2, 2, 5, "host GEMM output dimensions are inconsistent"},
      {2, 2, 2, 2, 2, 3, "host GEMM output dimensions are inconsistent"},
      {0, 2, 2, 2, 2, 0, nullptr},
  };
  const std::vector<float> operand(8, 1.0f);
  for (const Case& c : cases) {
    std::vector<float> output(c.output, -7.0f);
    auto r = host_sgemm(operand, operand, output, c.m, c.n, c.k, c.lda, c.ldb, false, false);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_TRUE(std::ranges::all_of(output, [](float v) { return v == -7.0f; }));
    }
  }
}

TEST(DiagnosticHostSgemm, RowMajorProductsWithEitherTranspose) {
  // left 2 × 3, right 3 × 2 stored as given or transposed.
  const std::vector<float> left = {1, 2, 3, 4, 5, 6};
  const std::vector<float> left_t = {1, 4, 2, 5, 3, 6};
  const std::vector<float> right = {7, 8, 9, 10, 11, 12};
  const std::vector<float> right_t = {7, 9, 11, 8, 10, 12};
  const std::vector<float> expected = {58, 64, 139, 154};
  for (bool tl : {false, true}) {
    for (bool tr : {false, true}) {
      std::vector<float> output(4, -1.0f);
      ASSERT_TRUE(host_sgemm(tl ? left_t : left, tr ? right_t : right, output, 2, 2, 3, tl ? 2 : 3, tr ? 3 : 2, tl, tr)
                      .has_value());
      EXPECT_EQ(output, expected) << tl << tr;
    }
  }
}

// The threads of this process.
std::size_t thread_count() {
  std::size_t threads = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
  return threads;
}

// The child side: when the parent names a report file, run three products
// and write the events logged meanwhile into it, then the process's thread
// count before and after them. In an ordinary run it has nothing to do.
TEST(DiagnosticHostSgemmChild, ReportBlasSetUpEvents) {
  const char* report = std::getenv("QUORVEL_TEST_BLAS_REPORT");
  if (report == nullptr) return;
  const std::size_t before = thread_count();
  auto lines = zur_common::testing::logged_events("info", [] {
    const std::vector<float> a(4, 1.0f);
    std::vector<float> out(4);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(host_sgemm(a, a, out, 2, 2, 2, 2, 2, false, false).has_value());
  });
  lines.push_back(fmt::format("threads before={} after={}", before, thread_count()));
  std::ofstream file(report);
  for (const auto& line : lines) file << line << "\n";
}

// Runs the child test in a fresh process of this program with exactly the
// given BLAS variables (and nothing else from the environment's thread
// settings) and returns the lines it logged.
std::vector<std::string> child_events(std::optional<std::string> openblas, std::optional<std::string> omp) {
  zur_common::testing::ScratchDir scratch("blas-child");
  const std::string report = (scratch.path() / "events.txt").string();
  std::vector<std::string> environment = {"QUORVEL_TEST_BLAS_REPORT=" + report};
  if (openblas) environment.push_back("OPENBLAS_NUM_THREADS=" + *openblas);
  if (omp) environment.push_back("OMP_NUM_THREADS=" + *omp);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=DiagnosticHostSgemmChild.ReportBlasSetUpEvents";
  char* argv[] = {self.data(), filter.data(), nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    // Keep the child's own test output off the parent's streams.
    freopen("/dev/null", "w", stdout);
    execve("/proc/self/exe", argv, envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<std::string> lines;
  std::ifstream file(report);
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

std::uint32_t expected_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  return std::min(4, CPU_COUNT(&set));
}

// No BLAS thread runs before the first product; the first product starts as
// many as the count chosen (the calling thread is one of them).
TEST(DiagnosticHostSgemm, BlasThreadsAreSetOncePerProcessUnlessTheEnvironmentNamesThem) {
  const std::string configured =
      "INFO quorvel::diagnostic: configured host reference BLAS threads=" + std::to_string(expected_threads());
  const std::string chosen = fmt::format("threads before=1 after={}", expected_threads());
  EXPECT_EQ(child_events(std::nullopt, std::nullopt), (std::vector<std::string>{configured, chosen}));
  EXPECT_EQ(child_events(std::nullopt, std::string("1")), (std::vector<std::string>{"threads before=1 after=1"}));
  const auto left_to_the_library = child_events(std::string(""), std::nullopt);
  ASSERT_EQ(left_to_the_library.size(), 1u);
  EXPECT_TRUE(left_to_the_library[0].starts_with("threads before=1 after=")) << left_to_the_library[0];
  const auto empty_omp = child_events(std::nullopt, std::string(""));
  ASSERT_EQ(empty_omp.size(), 1u);
  EXPECT_TRUE(empty_omp[0].starts_with("threads before=1 after=")) << empty_omp[0];
}

}  // namespace
