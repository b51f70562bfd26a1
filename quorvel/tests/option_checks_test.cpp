/*
 * Runs tables of command lines through the option checks and through the derivation of startup
 * values, and compares the exact results. Each row's arguments are put behind a fixed prefix and
 * parsed, and the parsed options go to the function under test. For the checks, the whole chain of
 * causes is compared, so a changed inner message fails as well. Rows that break several rules at
 * once pin the order of the checks, since the first failing one decides the message. The startup
 * values are derived without running the checks first.
 */
#include "quorvel/option_checks.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel/startup_values.hpp"
#include "quorvel/tests/test_support.hpp"

namespace option_checks_test {

namespace {

using namespace quorvel_test;

// The program name and --sdk open each command line, so rows list just what they vary. The /sdk
// given here is also the root of the default bootloader path expected in the last test.
std::vector<std::string> line(std::vector<std::string> extra) {
  std::vector<std::string> args = {"cfg", "--sdk", "/sdk"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The whole error chain, outer first, joined by " <- ".
std::string chain(const zur_common::Error& error) {
  std::string text = error.message;
  // Stops at the error without a cause, so a plain error gives its message alone. The tile count
  // error has one cause and gives "tile count exceeds u16 <- out of range integral type conversion
  // attempted".
  for (auto cause = error.source; cause; cause = cause->source) text += " <- " + cause->message;
  return text;
}

// The numbers in the table are the positions of the checks. When a check is added or moved, the
// rows with two faults show whether the reported error changes: zero blocks with a zero batch must
// name the blocks, and a zero clock with too large an MLP dimension must name the dimension.
TEST(OptionChecks, FirstFailingCheckDecides) {
  // Shared by the rows of the four workloads that refuse a reused package. Attention-smoke,
  // diagnostic and exchange-stress accept one.
  const std::string kReuse =
      "numerical workloads require compilation to retain logical storage metadata; omit --reuse-package";
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: every check passes
  };
  // Limits are tested from both sides. The attention product 65536 * 65536 is 2^32 and overflows
  // 32 bits, while 65536 * 65535 = 4294901760 fits. An MLP dimension is multiplied by 4 for the
  // hidden width: 1073741824 gives 2^32 and fails, 1073741823 gives 4294967292 and passes, and an
  // explicit hidden width skips the product. For foreign workloads --mlp-dim is judged by value,
  // so 1152 passes and 1024 does not, whereas --mlp-hidden-dim is refused even at 4304, the width
  // derived by default.
  const std::vector<Case> cases = {
      {{}, ""},
      // 1, 2
      {{"--workload", "diagnostic", "--reference-run"}, "--reference-run requires a computational graph workload"},
      {{"--workload", "exchange-stress", "--reference-run"},
       "--reference-run requires a computational graph workload"},
      {{"--workload", "gemm-smoke", "--reference-run"}, ""},
      {{"--workload", "diagnostic", "--diagnostic-run"}, "--diagnostic-run requires a computational workload"},
      {{"--workload", "exchange-stress", "--diagnostic-run"}, ""},
      // 3, 4
      {{"--workload", "gemm-smoke", "--diagnostic-run", "--diagnostic-samples", "0"},
       "--diagnostic-samples must be nonzero"},
      {{"--diagnostic-samples", "0"}, ""},
      {{"--exchange-replay-phase", "2", "--exchange-replay-samples", "0"}, "--exchange-replay-samples must be nonzero"},
      {{"--exchange-replay-samples", "0"}, ""},
      // 5, 6, 7
      {{"--workload", "gemm-benchmark", "--diagnostic-run", "--profile-output", "p"},
       "--diagnostic-run cannot be combined with --profile-output"},
      {{"--workload", "mlp-smoke", "--no-profile"}, "--profile-output and --no-profile require a benchmark workload"},
      {{"--profile-output", "p"}, "--profile-output and --no-profile require a benchmark workload"},
      {{"--workload", "attention-smoke", "--profile-output", "p"}, ""},
      {{"--workload", "siglip-vit-benchmark", "--no-profile"}, ""},
      {{"--exchange-diagnostics", "--exchange-diagnostic-case", "1"},
       "--exchange-diagnostic-case requires --workload exchange-stress"},
      {{"--workload", "exchange-stress", "--exchange-diagnostics", "--exchange-diagnostic-case", "1"}, ""},
      // 8 before the MLP shape (9); 10 only for the other workloads.
      {{"--workload", "siglip-mlp-benchmark", "--reuse-package", "--mlp-dim", "64"}, kReuse},
      {{"--workload", "gemm-benchmark", "--mlp-dim", "1152"}, ""},
      {{"--workload", "gemm-benchmark", "--mlp-dim", "1024"}, "--mlp-* shape options require --workload siglip-mlp-benchmark"},
      {{"--mlp-batch", "5"}, "--mlp-* shape options require --workload siglip-mlp-benchmark"},
      {{"--mlp-tokens", "1"}, "--mlp-* shape options require --workload siglip-mlp-benchmark"},
      {{"--mlp-blocks", "2"}, "--mlp-* shape options require --workload siglip-mlp-benchmark"},
      {{"--mlp-hidden-dim", "4304"}, "--mlp-* shape options require --workload siglip-mlp-benchmark"},
      {{"--reuse-package", "--mlp-batch", "5"}, "--mlp-* shape options require --workload siglip-mlp-benchmark"},
      {{"--workload", "gemm-benchmark", "--reuse-package"}, kReuse},
      {{"--workload", "gemm-smoke", "--reuse-package"}, kReuse},
      {{"--workload", "siglip-vit-benchmark", "--reuse-package"}, kReuse},
      {{"--workload", "attention-smoke", "--reuse-package"}, ""},
      {{"--workload", "diagnostic", "--reuse-package"}, ""},
      {{"--workload", "exchange-stress", "--reuse-package"}, ""},
      // 11, 12
      {{"--benchmark-rows", "64"}, "--benchmark-* shape options require --workload gemm-benchmark"},
      {{"--workload", "gemm-smoke", "--benchmark-columns", "16"},
       "--benchmark-* shape options require --workload gemm-benchmark"},
      {{"--benchmark-inner", "64"}, ""},
      {{"--workload", "gemm-benchmark", "--benchmark-inner", "128"}, ""},
      {{"--attention-heads", "8"}, "--attention-* shape options require --workload siglip-attention-benchmark"},
      {{"--workload", "gemm-benchmark", "--attention-batch", "2", "--benchmark-rows", "64"},
       "--attention-* shape options require --workload siglip-attention-benchmark"},
      {{"--benchmark-rows", "64", "--attention-blocks", "2"},
       "--benchmark-* shape options require --workload gemm-benchmark"},
      // 13: the tile count must fit 16 bits; the build refuses the rest.
      {{"--tiles", "65536"}, "tile count exceeds u16 <- out of range integral type conversion attempted"},
      {{"--tiles", "65535"}, ""},
      {{"--tiles", "0"}, ""},
      // 14 to 16
      {{"--workload", "siglip-attention-benchmark", "--attention-batch", "65536", "--attention-heads", "65536"},
       "attention batch/head count overflow"},
      {{"--workload", "siglip-attention-benchmark", "--attention-batch", "65536", "--attention-heads", "65535"}, ""},
      {{"--workload", "siglip-attention-benchmark", "--attention-blocks", "0", "--attention-batch", "0"},
       "--attention-blocks must be nonzero"},
      {{"--workload", "siglip-attention-benchmark", "--attention-batch", "0"},
       "--attention-batch and --attention-heads must be nonzero"},
      {{"--workload", "siglip-attention-benchmark", "--attention-heads", "0"},
       "--attention-batch and --attention-heads must be nonzero"},
      // 17
      {{"--workload", "siglip-mlp-benchmark", "--mlp-dim", "1073741824"}, "MLP dimension overflow"},
      {{"--workload", "siglip-mlp-benchmark", "--mlp-dim", "1073741823"}, ""},
      {{"--workload", "siglip-mlp-benchmark", "--mlp-dim", "1073741824", "--mlp-hidden-dim", "8"}, ""},
      {{"--workload", "siglip-mlp-benchmark", "--tiles", "65536", "--mlp-dim", "1073741824"},
       "tile count exceeds u16 <- out of range integral type conversion attempted"},
      // After the others: the runners that turn cycles into time need a clock.
      {{"--workload", "gemm-benchmark", "--clock-hz", "0"}, "benchmark clock must be nonzero"},
      {{"--workload", "siglip-mlp-benchmark", "--clock-hz", "0"}, "benchmark clock must be nonzero"},
      {{"--workload", "siglip-mlp-benchmark", "--clock-hz", "0", "--mlp-dim", "1073741824"},
       "MLP dimension overflow"},
      {{"--workload", "gemm-benchmark", "--clock-hz", "1"}, ""},
      {{"--workload", "gemm-smoke", "--clock-hz", "0"}, ""},
  };
  for (const auto& c : cases) {
    std::string text;
    // The joined arguments identify the row in a failure message, since the rows have no names.
    for (const auto& a : c.args) text += " " + a;
    auto checked = quorvel::check_options(parsed(line(c.args)));
    if (c.error.empty()) {
      // Not fatal, so the remaining rows still run. The chain is built only when the check failed,
      // which is when error() may be read.
      EXPECT_TRUE(checked) << text << ": " << chain(checked.error());
    } else {
      // Fatal, because the comparison below needs an error to read. A row that wrongly passes
      // therefore ends the test before the rows after it.
      ASSERT_FALSE(checked) << text;
      EXPECT_EQ(chain(checked.error()), c.error) << text;
    }
  }
}

// Covers how omitted options are filled in and that given ones are kept as they stand.
TEST(OptionChecks, StartupValuesFollowTheOptions) {
  struct Case {
    std::vector<std::string> args;
    std::uint32_t hidden;
  };
  // With neither dimension given the hidden width is 4304. With --mlp-dim alone it is four times
  // that: 64 gives 256, and 1073741823 gives 4294967292, the largest product that fits in 32 bits.
  // An explicit --mlp-hidden-dim wins over the product, and an explicit 0 is kept instead of being
  // taken as absent.
  const std::vector<Case> cases = {
      {{"--workload", "siglip-mlp-benchmark"}, 4304},
      {{"--workload", "siglip-mlp-benchmark", "--mlp-dim", "64"}, 256},
      {{"--workload", "siglip-mlp-benchmark", "--mlp-dim", "1073741823"}, 4294967292u},
      {{"--workload", "siglip-mlp-benchmark", "--mlp-dim", "64", "--mlp-hidden-dim", "8"}, 8},
      {{"--workload", "siglip-mlp-benchmark", "--mlp-hidden-dim", "0"}, 0},
  };
  for (const auto& c : cases) {
    auto values = quorvel::derive_startup_values(parsed(line(c.args)));
    ASSERT_TRUE(values);
    // The last argument is enough to tell the rows apart in a failure message, as it differs in
    // each of them.
    EXPECT_EQ(values->mlp_hidden_width, c.hidden) << c.args.back();
  }

  // With no extra options the bootloader path is built under the --sdk directory, while the
  // runtime source comes from the source tree.
  auto defaults = quorvel::derive_startup_values(parsed(line({})));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->tile_count, 1472u);
  EXPECT_EQ(defaults->bootloader, "/sdk/bin/zur/tile_bootloader_cc_zur21.elf");
  EXPECT_EQ(defaults->runtime_source, zur_common::testing::source_dir() / "device/static_runtime.S");
  // Looks at the disk, so moving or renaming the runtime source without changing the default fails
  // here. The bootloader gets no such test because /sdk is just a made-up prefix.
  EXPECT_TRUE(std::filesystem::exists(defaults->runtime_source));

  // Given paths come back unchanged: "rt.S" stays relative and is not joined to the source
  // directory, and the bootloader no longer depends on --sdk. Neither file is created here, so the
  // derivation must succeed without them.
  auto given = quorvel::derive_startup_values(
      parsed(line({"--tiles", "64", "--bootloader", "/boot.elf", "--runtime-source", "rt.S"})));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->tile_count, 64u);
  EXPECT_EQ(given->bootloader, "/boot.elf");
  EXPECT_EQ(given->runtime_source, "rt.S");
}

}  // namespace

}  // namespace option_checks_test
