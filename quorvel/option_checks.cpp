/*
 * Refuses runs whose options contradict each other, one rule after another, returning at the first
 * that fails. An option equal to its value in a default-constructed Arguments counts as not given,
 * which is how shape options are caught under the wrong workload. Two rules call tile_count and
 * mlp_hidden_width just for their errors; a later call on the same arguments then yields the
 * value.
 */
#include "quorvel/option_checks.hpp"

#include <limits>
#include <string>

#include "quorvel/integer_conversion.hpp"

namespace quorvel {
namespace {

using Failure = std::unexpected<zur_common::Error>;

Failure fail(std::string message) { return Failure(zur_common::Error::msg(std::move(message))); }

// The two belong together: a width of 1152 selects 4304 in mlp_hidden_width, where the general
// rule would give 4608.
constexpr std::uint32_t kCanonicalMlpDim = 1152;
constexpr std::uint32_t kCanonicalMlpHiddenDim = 4304;

// Compares values, so typing a default explicitly goes unnoticed. The hidden width is optional and
// counts as soon as it is given, even if it equals the derived one.
bool mlp_shape_changed(const Arguments& a, const Arguments& defaults) {
  return a.mlp_batch != defaults.mlp_batch || a.mlp_tokens != defaults.mlp_tokens || a.mlp_dim != defaults.mlp_dim ||
         a.mlp_blocks != defaults.mlp_blocks || a.mlp_hidden_dim.has_value();
}

bool benchmark_shape_changed(const Arguments& a, const Arguments& defaults) {
  return a.benchmark_rows != defaults.benchmark_rows || a.benchmark_inner != defaults.benchmark_inner ||
         a.benchmark_columns != defaults.benchmark_columns;
}

bool attention_shape_changed(const Arguments& a, const Arguments& defaults) {
  return a.attention_batch != defaults.attention_batch || a.attention_heads != defaults.attention_heads ||
         a.attention_blocks != defaults.attention_blocks;
}

}  // namespace

std::expected<void, zur_common::Error> check_options(const Arguments& a) {
  // The baseline for the three shape comparisons below.
  const Arguments defaults;
  // Exchange stress is excluded here, so it cannot be a reference run, yet the diagnostic-run
  // check below lets it through.
  const bool graph_workload = a.workload != Workload::Diagnostic && a.workload != Workload::ExchangeStress;

  if (a.reference_run && !graph_workload) return fail("--reference-run requires a computational graph workload");
  if (!a.reference_run && a.diagnostic_run && a.workload == Workload::Diagnostic) {
    return fail("--diagnostic-run requires a computational workload");
  }
  if (a.diagnostic_run && a.diagnostic_samples == 0) return fail("--diagnostic-samples must be nonzero");
  if (a.exchange_replay_phase && a.exchange_replay_samples == 0) {
    return fail("--exchange-replay-samples must be nonzero");
  }
  if (a.diagnostic_run && a.profile_output) return fail("--diagnostic-run cannot be combined with --profile-output");
  if ((a.profile_output || a.no_profile) && !is_profiled(a.workload)) {
    return fail("--profile-output and --no-profile require a benchmark workload");
  }
  if (a.exchange_diagnostic_case && a.workload != Workload::ExchangeStress) {
    return fail("--exchange-diagnostic-case requires --workload exchange-stress");
  }
  constexpr auto kReuseRefused =
      "numerical workloads require compilation to retain logical storage metadata; omit --reuse-package";
  if (a.workload == Workload::SiglipMlpBenchmark && a.reuse_package) return fail(kReuseRefused);
  // From here on a foreign shape option is an error, so the later range checks see default shapes
  // under the other workloads.
  if (a.workload != Workload::SiglipMlpBenchmark && mlp_shape_changed(a, defaults)) {
    return fail("--mlp-* shape options require --workload siglip-mlp-benchmark");
  }
  if (a.reuse_package && needs_logical_storage(a.workload)) return fail(kReuseRefused);
  if (a.workload != Workload::GemmBenchmark && benchmark_shape_changed(a, defaults)) {
    return fail("--benchmark-* shape options require --workload gemm-benchmark");
  }
  if (a.workload != Workload::SiglipAttentionBenchmark && attention_shape_changed(a, defaults)) {
    return fail("--attention-* shape options require --workload siglip-attention-benchmark");
  }
  if (auto tiles = tile_count(a); !tiles) return Failure(tiles.error());
  // Widened before multiplying: 65536 batches of 65536 heads give 4294967296, which is refused,
  // where a 32-bit product would wrap to 0.
  const auto heads = static_cast<std::uint64_t>(a.attention_batch) * a.attention_heads;
  if (heads > std::numeric_limits<std::uint32_t>::max()) return fail("attention batch/head count overflow");
  if (a.attention_blocks == 0) return fail("--attention-blocks must be nonzero");
  // The product is zero when either factor is, so one test covers both options.
  if (heads == 0) return fail("--attention-batch and --attention-heads must be nonzero");
  if (auto width = mlp_hidden_width(a); !width) return Failure(width.error());
  // These runners turn cycles into time; without a clock they would fail only
  // after the whole build.
  const bool clocked = a.workload == Workload::GemmBenchmark || a.workload == Workload::SiglipMlpBenchmark;
  if (clocked && a.clock_hz == 0) return fail("benchmark clock must be nonzero");
  return {};
}

// Only the range is checked: 65535 passes and 65536 is refused.
std::expected<std::uint16_t, zur_common::Error> tile_count(const Arguments& arguments) {
  auto tiles = convert_integer<std::uint16_t>(arguments.tiles);
  if (!tiles) return Failure(tiles.error().context("tile count exceeds u16"));
  return *tiles;
}

// An explicit width wins and is returned as given, without a range check. Otherwise 768 gives
// 3072, and 1073741824 is the first width whose fourfold overflows.
std::expected<std::uint32_t, zur_common::Error> mlp_hidden_width(const Arguments& arguments) {
  if (arguments.mlp_hidden_dim) return *arguments.mlp_hidden_dim;
  if (arguments.mlp_dim == kCanonicalMlpDim) return kCanonicalMlpHiddenDim;
  auto width = zur_common::checked_mul<std::uint32_t>(arguments.mlp_dim, 4);
  if (!width) return fail("MLP dimension overflow");
  return *width;
}

}  // namespace quorvel
