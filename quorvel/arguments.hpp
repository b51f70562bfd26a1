// The parsed command line: one field per option, named after it, holding the
// option's value or, when it was not given, its default (optional fields stay
// empty). Fields follow the order in which the options are declared. The
// initial values below are the defaults the command line declares and shows
// in its help; the option checks compare shapes against them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/vit/options.hpp"
#include "quorvel/workload.hpp"
#include "zur-codegen/mid/gemm_plan_constraint.hpp"

namespace quorvel {

enum class AttentionMode : std::uint8_t { Auto, Flash, Materialized };
enum class AttentionProductMode : std::uint8_t { Auto, SharedRows, QkOnly, PvOnly, Independent };
// Zero is Base here, yet the field in Arguments starts as Random, so a value-initialised pattern
// differs from the default one. In the two enums above, zero is Auto and so is the default.
enum class ExchangeStressPattern : std::uint8_t { Base, Delta, Random, Overlap, Loopback, Wide };

// run_main parses this once; run() then passes it by const reference to the package directory
// step, the option checks, the startup values and the chosen road, so these all see the same
// values.
struct Arguments {
  std::filesystem::path configuration;
  std::filesystem::path sdk;
  // Empty means the option was not given, which a plain path could not tell from an empty path
  // that was given.
  std::optional<std::filesystem::path> bootloader;
  std::string device = "/dev/zur0";
  std::optional<std::filesystem::path> device_lock;
  std::filesystem::path package = "/tmp/quorvel.zurexe";
  bool reuse_package = false;
  bool diagnostic_run = false;
  bool reference_run = false;
  bool reference_fp32 = false;
  std::optional<std::filesystem::path> reference_fixture;
  std::optional<std::filesystem::path> reference_calibration;
  std::optional<std::filesystem::path> save_reference_inputs;
  std::uint32_t reference_inferences = 1;
  std::uint64_t diagnostic_samples = 256;
  float diagnostic_atol = 0.03f;
  float diagnostic_rtol = 0.03f;
  std::optional<std::filesystem::path> profile_output;
  bool no_profile = false;
  bool exchange_diagnostics = false;
  // Holding 0 and being empty are different states, so value_or(0) would merge a given 0 with an
  // absent option.
  std::optional<std::uint32_t> exchange_diagnostic_case;
  std::optional<std::uint64_t> exchange_replay_phase;
  std::optional<std::filesystem::path> replay_exchange_schedule;
  bool exchange_replay_balance_streams = false;
  std::uint64_t exchange_replay_samples = 8192;
  // Without an optional around it, an absent option leaves the vector empty. The entries are
  // 16-bit, so numbers above 65535 do not fit.
  std::vector<std::uint16_t> exchange_replay_tiles;
  std::optional<std::uint64_t> exchange_replay_transfer_limit;
  // Unlike the optional limit above, this cannot tell a given 0 from an absent option.
  std::uint64_t exchange_replay_first_transfer = 0;
  bool inspect_exchanges = false;
  std::optional<std::filesystem::path> memory_profile_directory;
  std::optional<std::filesystem::path> export_exchange_schedule;
  std::optional<std::filesystem::path> benchmark_expansion;
  bool benchmark_expansion_uncached = false;
  std::optional<std::filesystem::path> capture_exchange_schedule;
  std::optional<std::uint32_t> inspect_exchange_tile;
  bool stream_conversions = false;
  bool materialize_conversions = false;
  std::optional<std::uint64_t> tile_memory_budget_kib;
  std::optional<std::uint64_t> exchange_table_budget_kib;
  std::optional<std::uint64_t> exchange_transfer_limit_per_tile;
  std::optional<std::uint64_t> operator_candidate_limit;
  std::uint64_t optimization_steps = 8;
  std::optional<std::filesystem::path> load_search_state;
  std::optional<std::filesystem::path> save_search_state;
  bool capacity_baseline = false;
  // Nonzero when present.
  std::optional<std::uint32_t> exchange_stream_words;
  // In command-line order.
  std::vector<zur_codegen::mid::GemmPlanConstraint> gemm_plan_constraint;
  std::optional<std::filesystem::path> tile_mapping;
  // The Z600 tile count, filled in when the options are declared.
  std::uint32_t tiles = 0;
  std::optional<std::filesystem::path> runtime_source;
  std::uint64_t timeout_seconds = 10;
  Workload workload = Workload::Diagnostic;
  std::uint32_t mlp_batch = 4;
  // The five "--vit-*" options.
  vit::Options vit;
  std::uint32_t mlp_tokens = 729;
  std::uint32_t mlp_dim = 1152;
  std::uint32_t attention_batch = 1;
  std::uint32_t attention_blocks = 1;
  AttentionMode attention_strategy = AttentionMode::Auto;
  AttentionProductMode attention_products = AttentionProductMode::Auto;
  // Ranges from -128 to 127, with 0 distinct from empty. Iostreams print an int8_t as a character,
  // so widen it to int first: 65 would come out as A.
  std::optional<std::int8_t> attention_qk_fp8_scale;
  std::optional<std::int8_t> attention_pv_fp8_scale;
  // "auto", "native" or "packed".
  std::string gemm_output_packing = "auto";
  std::uint64_t max_parallel_reductions = 3;
  bool fuse_qkv = false;
  std::optional<std::int8_t> fp8_scale;
  std::uint32_t attention_heads = 16;
  // Stays empty when not given, so code that reads it has to handle having no number, while
  // mlp_dim above holds one from the start.
  std::optional<std::uint32_t> mlp_hidden_dim;
  std::uint32_t mlp_blocks = 1;
  // The default is 2^17, too large for a 16-bit type. Widen to 64 bits before multiplying such
  // 32-bit fields: 131072 * 32768 is 2^32 and wraps to 0.
  std::uint32_t benchmark_rows = 131072;
  std::uint32_t benchmark_inner = 64;
  std::uint32_t benchmark_columns = 64;
  // At 1.5 GHz, 1500 cycles make one microsecond. A 32-bit field would end at 4294967295 Hz.
  std::uint64_t clock_hz = 1500000000;
  // Keep all 64 bits when passing this on: cut to 32 bits, the default would shrink to 0x31000001,
  // and seeds differing only in the upper half would become equal.
  std::uint64_t exchange_seed = 0x4950553231000001;
  ExchangeStressPattern exchange_pattern = ExchangeStressPattern::Random;
  std::uint32_t exchange_cases = 128;
  std::uint32_t exchange_wide_first_case = 0;
  std::uint32_t exchange_max_words = 256;
  std::uint32_t exchange_max_transfers = 8;
  std::uint32_t exchange_compute_delay = 2048;
  bool exchange_skip_validation = false;
  // The default 3 is binary 11, so bits 0 and 1 are set; the type has room for eight bits.
  std::uint8_t exchange_wide_receiver_mask = 3;
  bool exchange_wide_explicit_config = false;
  bool exchange_wide_all_active = false;
  std::uint16_t exchange_wide_pairs = 1;
  std::uint16_t exchange_wide_source = 0;
  std::uint16_t exchange_wide_first_destination = 2;
};

}  // namespace quorvel
