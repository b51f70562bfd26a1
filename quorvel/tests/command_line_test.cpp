/*
 * Drives the command line through parse and parsed and checks what comes back: the filled
 * Arguments, or an error status with the text for each output stream. Help and version also arrive
 * as errors, with status 0, while refusals carry status 2 and leave standard output empty. The
 * fixture puts an override on ZUR_SDK_ENABLED for each test, since that variable can stand in for
 * --sdk. The refusal table and the accepted forms mirror each other, so a change to number ranges
 * or to the handling of leading dashes touches both.
 */
#include "quorvel/command_line.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorvel/tests/test_support.hpp"
#include "zur-common/debug.hpp"

namespace command_line_test {

namespace {

using namespace quorvel_test;
using quorvel::Arguments;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kUsage = "Usage: quorvel [OPTIONS] --sdk SDK CONFIGURATION";

class CommandLine : public ::testing::Test {
 private:
  // Without this override a ZUR_SDK_ENABLED set in the developer's shell could supply the SDK, and
  // the case with only `cfg`, which expects "--sdk is required", would parse.
  EnvOverride sdk_{"ZUR_SDK_ENABLED", std::nullopt};
};

TEST_F(CommandLine, VersionAndHelpGoToStandardOutputWithStatusZero) {
  for (const char* flag : {"--version", "-V"}) {
    auto p = parse({flag});
    // A false result here means that the program should stop, not that parsing went wrong; the
    // status of 0 tells the two apart.
    ASSERT_FALSE(p.result) << flag;
    EXPECT_EQ(p.result.error().status, 0);
    EXPECT_EQ(p.out, "quorvel 0.1.0\n");
    EXPECT_EQ(p.err, "");
  }
  auto help = parse({"--help"});
  ASSERT_FALSE(help.result);
  EXPECT_EQ(help.result.error().status, 0);
  EXPECT_EQ(help.err, "");
  expect_golden("help.txt", help.out);
  auto short_help = parse({"-h"});
  EXPECT_EQ(short_help.out, help.out);
}

// The positional argument and the 90 options, in their declaration order.
TEST_F(CommandLine, HelpListsEveryOptionInDeclarationOrder) {
  // A new option has to be added here at the place where it is declared, and the count below
  // raised with it, because the comparison is by position.
  const std::vector<std::string> declared = {
      "--sdk", "--bootloader", "--device", "--device-lock", "--package", "--reuse-package", "--diagnostic-run",
      "--reference-run", "--reference-fp32", "--reference-fixture", "--reference-calibration",
      "--save-reference-inputs", "--reference-inferences", "--diagnostic-samples", "--diagnostic-atol",
      "--diagnostic-rtol", "--profile-output", "--no-profile", "--exchange-diagnostics",
      "--exchange-diagnostic-case", "--exchange-replay-phase", "--replay-exchange-schedule",
      "--exchange-replay-balance-streams", "--exchange-replay-samples", "--exchange-replay-tiles",
      "--exchange-replay-transfer-limit", "--exchange-replay-first-transfer", "--inspect-exchanges",
      "--memory-profile-directory", "--export-exchange-schedule", "--benchmark-expansion",
      "--benchmark-expansion-uncached", "--capture-exchange-schedule", "--inspect-exchange-tile",
      "--stream-conversions", "--materialize-conversions", "--tile-memory-budget-kib", "--exchange-table-budget-kib",
      "--exchange-transfer-limit-per-tile", "--operator-candidate-limit", "--optimization-steps",
      "--load-search-state", "--save-search-state", "--capacity-baseline", "--exchange-stream-words",
      "--gemm-plan-constraint", "--tile-mapping", "--tiles", "--runtime-source", "--timeout-seconds", "--workload",
      "--mlp-batch", "--vit-model", "--vit-batch", "--vit-layers", "--vit-small", "--vit-image-size",
      "--mlp-tokens", "--mlp-dim", "--attention-batch", "--attention-blocks", "--attention-strategy",
      "--attention-products", "--attention-qk-fp8-scale", "--attention-pv-fp8-scale", "--gemm-output-packing",
      "--max-parallel-reductions", "--fuse-qkv", "--fp8-scale", "--attention-heads", "--mlp-hidden-dim",
      "--mlp-blocks", "--benchmark-rows", "--benchmark-inner", "--benchmark-columns", "--clock-hz",
      "--exchange-seed", "--exchange-pattern", "--exchange-cases", "--exchange-wide-first-case",
      "--exchange-max-words", "--exchange-max-transfers", "--exchange-compute-delay", "--exchange-skip-validation",
      "--exchange-wide-receiver-mask", "--exchange-wide-explicit-config", "--exchange-wide-all-active",
      "--exchange-wide-pairs", "--exchange-wide-source", "--exchange-wide-first-destination",
  };
  // Checks the list above rather than the program: an entry lost from it in an edit is reported as
  // such before the help text is looked at.
  ASSERT_EQ(declared.size(), 90u);
  auto help = parse({"--help"}).out;
  std::vector<std::string> listed;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    // Only lines that start with two spaces and a long name count. Neither --help nor --version is
    // in the list, so their lines must not start this way.
    if (!line.starts_with("  --")) continue;
    // Takes the name from offset 2 up to the next space. In `  --tiles TILES=1472` that space is
    // at 9, so 7 characters are kept, giving `--tiles`. With no space found the length is huge and
    // substr stops at the end of the line.
    listed.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  EXPECT_EQ(listed, declared);
  EXPECT_THAT(help, HasSubstr("\n  CONFIGURATION REQUIRED      Captured ZURCFG1 device configuration\n"));
  EXPECT_THAT(help, HasSubstr("\n  --sdk SDK REQUIRED (Env:ZUR_SDK_ENABLED)\n"));
  EXPECT_THAT(help, HasSubstr("\n  --tiles TILES=1472\n"));
  // The seed is odd and far above 2^53, so a default that passed through a double would not print
  // these digits.
  EXPECT_THAT(help, HasSubstr("\n  --exchange-seed EXCHANGE_SEED=5282816036964401153\n"));
}

TEST_F(CommandLine, RefusesBeforeAnythingRunsWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    // A part of the expected error text; some cases name just the option or the reason, which
    // leaves the rest of the wording open.
    std::string message;
  };
  const std::vector<std::string> base = {"cfg", "--sdk", "sdk"};
  // Adds to a command line that is valid alone, so the refusal is due to the added arguments. The
  // first two cases do without it because they leave out parts of that base.
  auto with = [&](std::vector<std::string> extra) {
    auto args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const std::string workloads =
      "possible values are diagnostic, gemm-smoke, batched-gemm-smoke, mlp-smoke, attention-smoke, gemm-benchmark, "
      "siglip-mlp-benchmark, siglip-vit-benchmark, siglip-attention-benchmark, exchange-stress";
  // The numeric cases sit just past a limit where they can: 256 for a mask that accepts 255, -129
  // for a signed 8-bit scale, and 4294967296, one past the 32-bit range, for the tile count. In
  // `3,,5` the empty middle item is refused, not skipped. `--fp8-scale --tiles` takes the second
  // name as its value, because signed scales accept a leading dash, and so fails as a number. The
  // grid message ends in a newline, which pins that nothing follows it on its line.
  const std::vector<Case> cases = {
      {{}, "CONFIGURATION is required"},
      {{"cfg"}, "--sdk is required"},
      {with({"--bogus"}), "--bogus"},
      {with({"--reference-fp32"}), "--reference-fp32 requires --reference-run"},
      {with({"--reference-run", "--reference-inferences", "0"}),
       "invalid value \"0\" for --reference-inferences: value must be nonzero"},
      {with({"--reference-inferences", "2"}), "--reference-inferences requires --reference-run"},
      {with({"--profile-output", "F", "--no-profile"}), "--profile-output excludes --no-profile"},
      {with({"--reuse-package", "--diagnostic-run"}), "--reuse-package excludes --diagnostic-run"},
      {with({"--workload", "Diagnostic"}), "invalid value \"Diagnostic\" for --workload: " + workloads},
      {with({"--workload", "smoke"}), workloads},
      {with({"--stream-conversions", "--materialize-conversions"}),
       "--stream-conversions excludes --materialize-conversions"},
      {with({"--exchange-replay-balance-streams", "--replay-exchange-schedule", "s.json", "--exchange-replay-phase",
             "0"}),
       "--exchange-replay-balance-streams requires --exchange-stream-words"},
      {with({"--exchange-replay-first-transfer", "0"}), "--exchange-replay-first-transfer requires --exchange-replay-phase"},
      {with({"--benchmark-expansion", "b.json", "--capture-exchange-schedule", "c.json"}),
       "--benchmark-expansion excludes --capture-exchange-schedule"},
      {with({"--capture-exchange-schedule", "c.json", "--export-exchange-schedule", "e.json"}),
       "--export-exchange-schedule excludes --capture-exchange-schedule"},
      {with({"--gemm-output-packing", "Native"}),
       "invalid value \"Native\" for --gemm-output-packing: possible values are auto, native, packed"},
      {with({"--attention-products", "both"}), "possible values are auto, shared-rows, qk-only, pv-only, independent"},
      {with({"--fp8-scale", "200"}), "invalid value \"200\" for --fp8-scale: number too large to fit in target type"},
      {with({"--fp8-scale", "-129"}), "number too small to fit in target type"},
      {with({"--fp8-scale", "--tiles"}), "invalid value \"--tiles\" for --fp8-scale: invalid digit found in string"},
      {with({"--exchange-stream-words", "0"}), "invalid value \"0\" for --exchange-stream-words: value must be nonzero"},
      {with({"--exchange-replay-phase", "0", "--exchange-replay-tiles", "3,,5"}),
       "invalid value \"\" for --exchange-replay-tiles: cannot parse integer from empty string"},
      {with({"--exchange-replay-phase", "0", "--exchange-replay-tiles", "70000"}),
       "invalid value \"70000\" for --exchange-replay-tiles: number too large to fit in target type"},
      {with({"--exchange-wide-receiver-mask", "256"}), "number too large to fit in target type"},
      {with({"--exchange-wide-pairs", "65536"}), "number too large to fit in target type"},
      {with({"--exchange-pattern", "Wide"}),
       "possible values are base, delta, random, overlap, loopback, wide"},
      {with({"--exchange-diagnostic-case", "1"}), "--exchange-diagnostic-case requires --exchange-diagnostics"},
      {with({"--gemm-plan-constraint", "7:4x2:1x1:64:standard:normal:complete:direct"}),
       "invalid value \"7:4x2:1x1:64:standard:normal:complete:direct\" for --gemm-plan-constraint: GEMM grid must "
       "be ROWSxCOLUMNSxINNER\n"},
      {with({"--gemm-plan-constraint", "7:4x2x1:1x1:64:standard:normal:complete:direct\xff"}),
       "invalid UTF-8 in the value of --gemm-plan-constraint"},
      {with({"--gemm-plan-constraint", "7:4x2x1:1x1:64:standard:normal:complete:direct", "--reuse-package"}),
       "--reuse-package excludes --gemm-plan-constraint"},
      // Numbers are plain decimals that fit the field; no other base, blank or separator.
      {with({"--tiles", "0x10"}), "invalid value \"0x10\" for --tiles: invalid digit found in string"},
      {with({"--tiles", " 12"}), "invalid digit found in string"},
      {with({"--tiles", "4294967296"}), "number too large to fit in target type"},
      {with({"--tiles", ""}), "cannot parse integer from empty string"},
      {with({"--tiles", "+"}), "invalid digit found in string"},
      {with({"--diagnostic-atol", "0.03x"}), "invalid value \"0.03x\" for --diagnostic-atol: invalid float literal"},
      {with({"--device", "\xc3\x28"}), "invalid UTF-8 in the value of --device"},
      // Only the signed scales take a value that begins with "-"; flags take no value.
      {with({"--tiles", "-4"}), "--tiles: 1 required TILES missing"},
      {with({"--device", "-x"}), "--device: 1 required DEVICE missing"},
      {with({"--package", "--reuse-package"}), "--package: 1 required PACKAGE missing"},
      {with({"--reuse-package=true"}), "--reuse-package was given a disallowed flag override"},
      {with({"--tiles", "64", "--tiles", "128"}), "--tiles"},
      {with({"--runtime-source"}), "--runtime-source"},
      {with({"extra"}), "extra"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    auto p = parse(c.args);
    // Stops the test at the first accepted line, because error() must not be read from a result
    // that holds a value.
    ASSERT_FALSE(p.result) << line;
    EXPECT_EQ(p.result.error().status, 2) << line;
    EXPECT_EQ(p.out, "") << line;
    EXPECT_THAT(p.err, StartsWith("error: ")) << line;
    EXPECT_THAT(p.err, HasSubstr(c.message)) << line;
    EXPECT_THAT(p.err, HasSubstr(kUsage)) << line;
  }
}

TEST_F(CommandLine, TheSdkComesFromTheEnvironmentUnlessGiven) {
  // Built after the fixture's override, so within this test its value is the one in force.
  EnvOverride sdk("ZUR_SDK_ENABLED", "/env/sdk");
  EXPECT_EQ(parsed({"cfg"}).sdk, "/env/sdk");
  EXPECT_EQ(parsed({"cfg"}).configuration, "cfg");
  EXPECT_EQ(parsed({"cfg", "--sdk", "/given/sdk"}).sdk, "/given/sdk");
}

TEST_F(CommandLine, OptionsLeftOutHoldTheirDefaults) {
  const Arguments a = parsed({"cfg", "--sdk", "sdk"});
  EXPECT_EQ(a.configuration, "cfg");
  EXPECT_EQ(a.sdk, "sdk");
  EXPECT_EQ(a.device, "/dev/zur0");
  EXPECT_EQ(a.package, "/tmp/quorvel.zurexe");
  EXPECT_EQ(a.tiles, 1472u);
  EXPECT_EQ(a.timeout_seconds, 10u);
  EXPECT_EQ(a.workload, quorvel::Workload::Diagnostic);
  EXPECT_EQ(a.reference_inferences, 1u);
  EXPECT_EQ(a.diagnostic_samples, 256u);
  // Exact float equality is meant: the default has to be the float nearest to 0.03.
  EXPECT_EQ(a.diagnostic_atol, 0.03f);
  EXPECT_EQ(a.exchange_replay_samples, 8192u);
  EXPECT_EQ(a.optimization_steps, 8u);
  EXPECT_EQ(a.gemm_output_packing, "auto");
  EXPECT_EQ(a.max_parallel_reductions, 3u);
  EXPECT_EQ(a.vit.vit_model, quorvel::vit::Model::SiglipSo400m);
  EXPECT_EQ(a.mlp_dim, 1152u);
  EXPECT_EQ(a.benchmark_rows, 131072u);
  EXPECT_EQ(a.clock_hz, 1500000000u);
  // The same number appears in the help test, as does the tile count of 1472, so changing either
  // default means changing both tests.
  EXPECT_EQ(a.exchange_seed, 5282816036964401153u);
  EXPECT_EQ(a.exchange_pattern, quorvel::ExchangeStressPattern::Random);
  EXPECT_EQ(a.exchange_wide_receiver_mask, 3u);
  EXPECT_EQ(a.exchange_wide_first_destination, 2u);
  // One check covers all five: it fails if any of them is set. For an optional such as fp8_scale
  // this asks about presence, so a stored 0 would fail too.
  EXPECT_FALSE(a.bootloader || a.runtime_source || a.fp8_scale || a.mlp_hidden_dim || a.exchange_replay_phase);
  EXPECT_TRUE(a.exchange_replay_tiles.empty());
  EXPECT_TRUE(a.gemm_plan_constraint.empty());
}

TEST_F(CommandLine, AcceptsEveryValueForm) {
  // Mixes the ways to write a value. A negative scale may follow as its own argument or after `=`,
  // while a device name with a leading dash passes only in the `=` form; the refusal table has
  // `--device -x`. A plus sign is accepted before integers and floats, though a lone `+` is
  // refused for --tiles. The replay tile list is given twice, once with a comma.
  const Arguments a = parsed({"cfg", "--sdk", "sdk", "--reference-run", "--fp8-scale", "-4",
                              "--attention-qk-fp8-scale", "-128", "--attention-pv-fp8-scale=-7", "--tiles", "+12",
                              "--exchange-seed", "+18446744073709551615", "--exchange-replay-phase", "0",
                              "--exchange-replay-tiles", "3,5", "--exchange-replay-tiles", "1",
                              "--attention-products", "qk-only", "--attention-strategy", "materialized",
                              "--gemm-output-packing", "packed", "--vit-model", "pe-core-l14-capacity",
                              "--exchange-pattern", "wide", "--diagnostic-atol", "1e-3", "--diagnostic-rtol", "+.5",
                              "--device=-dash", "--workload", "siglip-attention-benchmark", "--gemm-plan-constraint",
                              "7:4x2x1:1x1:64:standard:normal:complete:direct", "--gemm-plan-constraint",
                              "7:1x1x1:1x1:1:interleaved:swapped:streamed:match-remote", "--vit-small",
                              "--exchange-wide-receiver-mask", "255"});
  EXPECT_TRUE(a.reference_run);
  EXPECT_EQ(a.reference_inferences, 1u);
  EXPECT_EQ(a.fp8_scale, std::optional<std::int8_t>(-4));
  EXPECT_EQ(a.attention_qk_fp8_scale, std::optional<std::int8_t>(-128));
  EXPECT_EQ(a.attention_pv_fp8_scale, std::optional<std::int8_t>(-7));
  EXPECT_EQ(a.tiles, 12u);
  // The largest unsigned 64-bit value, 2^64 - 1, shows that the seed is not limited to the signed
  // range.
  EXPECT_EQ(a.exchange_seed, 18446744073709551615u);
  // Repeats append in the order given: `3,5` and then `1` make 3, 5, 1. A repeated --tiles is
  // refused instead.
  EXPECT_EQ(a.exchange_replay_tiles, (std::vector<std::uint16_t>{3, 5, 1}));
  EXPECT_EQ(a.attention_products, quorvel::AttentionProductMode::QkOnly);
  EXPECT_EQ(a.attention_strategy, quorvel::AttentionMode::Materialized);
  EXPECT_EQ(a.gemm_output_packing, "packed");
  EXPECT_EQ(a.vit.vit_model, quorvel::vit::Model::PeCoreL14Capacity);
  EXPECT_TRUE(a.vit.vit_small);
  EXPECT_EQ(a.exchange_pattern, quorvel::ExchangeStressPattern::Wide);
  EXPECT_EQ(a.diagnostic_atol, 1e-3f);
  EXPECT_EQ(a.diagnostic_rtol, 0.5f);
  EXPECT_EQ(a.device, "-dash");
  EXPECT_EQ(a.workload, quorvel::Workload::SiglipAttentionBenchmark);
  EXPECT_EQ(a.exchange_wide_receiver_mask, 255u);
  // Both constraints name operation 7 and both are kept. The parser does not merge them;
  // configure_compiler later lets the last one for an operation win.
  ASSERT_EQ(a.gemm_plan_constraint.size(), 2u);
  // Comes from the first number of the grid `4x2x1`, read as rows, columns and inner.
  EXPECT_EQ(a.gemm_plan_constraint[0].row_partitions, 4u);
  EXPECT_EQ(a.gemm_plan_constraint[1].weight_memory_class, zur_codegen::mid::layout::MemoryClass::Zur21Interleaved);

  // Values that only the option checks or the build refuse parse here.
  EXPECT_EQ(parsed({"cfg", "--sdk", "sdk", "--fp8-scale", "20"}).fp8_scale, std::optional<std::int8_t>(20));
  // 70000 does not fit 16 bits but fits the 32-bit range, so the parser takes it, unlike the same
  // number for --exchange-replay-tiles.
  EXPECT_EQ(parsed({"cfg", "--sdk", "sdk", "--tiles", "70000"}).tiles, 70000u);
  EXPECT_EQ(parsed({"cfg", "--sdk", "sdk", "--diagnostic-samples", "0"}).diagnostic_samples, 0u);
  // The first flag is needed: without it the case number is refused, as the table above shows.
  EXPECT_EQ(parsed({"cfg", "--sdk", "sdk", "--exchange-diagnostics", "--exchange-diagnostic-case", "3"})
                .exchange_diagnostic_case,
            std::optional<std::uint32_t>(3));
}

}  // namespace

}  // namespace command_line_test
