/*
 * Feeds status texts to the memory reader and checks the resident and peak byte figures, first
 * from strings, then from files and last from the running process.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zur-codegen/package/benchmark/process_memory.hpp"
#include "zur-common/testing/scratch.hpp"

namespace {

namespace bench = zur_codegen::package::benchmark;

TEST(BenchmarkProcessMemory, FiguresOfFedStatusTexts) {
  struct Case {
    std::string name;
    std::string status;
    std::optional<bench::ProcessMemory> expected;
  };
  // Kibibytes come out as bytes, resident first: 123 and 456 give 125952 and 466944. Both figures
  // are needed or there is no result. An unusable line is passed over for a later one with the
  // same prefix: 18014398509481984 is 2^54, and times 1024 it reaches 2^64, so the line after it
  // counts.
  const std::vector<Case> cases = {
      {"tab-separated kibibytes", "Name:\tx\nVmHWM:\t  456 kB\nVmRSS:\t123 kB\n", bench::ProcessMemory{125952, 466944}},
      {"resident figure alone", "VmRSS:\t123 kB\n", std::nullopt},
      {"peak figure alone", "VmHWM:\t123 kB\n", std::nullopt},
      {"leading plus", "VmRSS: +1 kB\nVmHWM: +2 kB", bench::ProcessMemory{1024, 2048}},
      {"carriage return line ends", "VmRSS:\t5\r\nVmHWM:\t6\r\n", bench::ProcessMemory{5120, 6144}},
      {"first parsable line wins", "VmRSS: many kB\nVmRSS: 7 kB\nVmRSS: 8 kB\nVmHWM: 9 kB\n",
       bench::ProcessMemory{7168, 9216}},
      {"overflowing product skipped", "VmRSS: 18014398509481984 kB\nVmRSS: 18014398509481983 kB\nVmHWM: 1 kB\n",
       bench::ProcessMemory{18014398509481983ull * 1024, 1024}},
      {"value too large for u64", "VmRSS: 18446744073709551616 kB\nVmHWM: 1 kB\n", std::nullopt},
      {"prefix must start the line", " VmRSS: 1 kB\nVmHWM: 1 kB\n", std::nullopt},
      {"figure missing", "VmRSS:\nVmHWM: 1 kB\n", std::nullopt},
      {"signs and fractions refused", "VmRSS: -1 kB\nVmRSS: 1.5 kB\nVmRSS: ++1\nVmRSS: 3\nVmHWM: 4\n",
       bench::ProcessMemory{3072, 4096}},
      {"empty text", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(bench::process_memory_in(c.status), c.expected) << c.name;
}

TEST(BenchmarkProcessMemory, UnreadableFileIsAbsentAndThisProcessHasFigures) {
  const zur_common::testing::ScratchDir scratch;
  EXPECT_EQ(bench::process_memory_at(scratch.path() / "no-such-status"), std::nullopt);
  // A directory exists but is no readable text, and has to give an absent result like the missing
  // file.
  EXPECT_EQ(bench::process_memory_at(scratch.path()), std::nullopt);
  zur_common::testing::write_text(scratch.path() / "status", "VmHWM:\t8 kB\nVmRSS:\t4 kB\n");
  EXPECT_EQ(bench::process_memory_at(scratch.path() / "status"), (bench::ProcessMemory{4096, 8192}));

  // Live figures vary between runs, so only their relation can be checked.
  const auto own = bench::process_memory();
  ASSERT_TRUE(own.has_value());
  EXPECT_GT(own->resident_bytes, 0u);
  EXPECT_GE(own->peak_resident_bytes, own->resident_bytes);
}

}  // namespace
