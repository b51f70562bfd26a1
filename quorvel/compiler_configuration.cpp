/*
 * Builds the compiler's input from the parsed options in one forward pass: a pipeline
 * configuration is started from the options, the workload supplies its graph, and then the FP8
 * scale and the calibration adjust that configuration before everything is bundled. One
 * PipelineConfig is handed by reference from step to step, so each step works on what the earlier
 * ones left and their order decides which setting stands. Failures travel as std::expected values,
 * and the first one ends the pass without a configuration. The ViT builder and the calibration are
 * reached through replaceable callables.
 */
#include "quorvel/compiler_configuration.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel/read_file.hpp"
#include "quorvel/reference_fixture/configure.hpp"
#include "quorvel/vit/build.hpp"
#include "quorvel/workload_graph.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/json/reader.hpp"
#include "zur-elf/toolchain.hpp"

namespace quorvel {
namespace {

namespace graph = zur_codegen::graph;
namespace mid = zur_codegen::mid;
namespace layout = zur_codegen::mid::layout;
namespace catalogue = zur_codegen::mid::catalogue;
using zur_common::Error;

using ConfigStep = std::expected<void, Error>;

std::unexpected<Error> config_failure(std::string message) { return std::unexpected(Error::msg(std::move(message))); }

// Matches the two words exactly, case included. Any other text falls back to Automatic, so an
// unknown value raises no error here.
mid::GemmOutputPacking output_packing(std::string_view text) {
  if (text == "native") return mid::GemmOutputPacking::Native;
  if (text == "packed") return mid::GemmOutputPacking::Packed;
  return mid::GemmOutputPacking::Automatic;
}

mid::AttentionStrategy attention_strategy(AttentionMode mode) {
  switch (mode) {
    case AttentionMode::Flash:
      return mid::AttentionStrategy::Flash;
    case AttentionMode::Materialized:
      return mid::AttentionStrategy::Materialized;
    case AttentionMode::Auto:
      break;
  }
  // Reached for Auto, and also for a value outside the enumerators. The switch has no default
  // label, so compilers that check enum coverage can point out a newly added mode.
  return mid::AttentionStrategy::Automatic;
}

mid::AttentionProducts attention_products(AttentionProductMode mode) {
  switch (mode) {
    case AttentionProductMode::SharedRows:
      return mid::AttentionProducts::SharedRows;
    case AttentionProductMode::QkOnly:
      return mid::AttentionProducts::QkOnly;
    case AttentionProductMode::PvOnly:
      return mid::AttentionProducts::PvOnly;
    case AttentionProductMode::Independent:
      return mid::AttentionProducts::Independent;
    case AttentionProductMode::Auto:
      break;
  }
  return mid::AttentionProducts::Automatic;
}

// `overflow` is the error text to report, not a flag. A budget of 2 KiB gives 2048 bytes; the
// first value that no longer fits is 2^54 KiB, since 2^54 × 1024 = 2^64.
std::expected<std::uint64_t, Error> kib_to_bytes(std::uint64_t kib, const char* overflow) {
  auto bytes = zur_common::checked_mul<std::uint64_t>(kib, 1024);
  if (!bytes) return config_failure(overflow);
  return *bytes;
}

// Steps 1 to 12: everything the options say before the workload has its say.
std::expected<mid::PipelineConfig, Error> options_config(const Arguments& arguments, std::uint16_t tiles) {
  mid::PipelineConfig config(tiles);
  if (arguments.operator_candidate_limit) {
    // The with_ methods are called on an rvalue and hand back the resulting configuration, so it
    // has to be assigned back; dropping the result would lose the setting.
    config = std::move(config).with_operator_candidate_limit(*arguments.operator_candidate_limit);
  }
  config.optimization_steps = arguments.optimization_steps;
  config.load_search_state = arguments.load_search_state;
  config.save_search_state = arguments.save_search_state;
  config.capacity_baseline = arguments.capacity_baseline;
  config.exchange_stream_words = arguments.exchange_stream_words;
  config.max_parallel_reductions = arguments.max_parallel_reductions;
  config.gemm_output_packing = output_packing(arguments.gemm_output_packing);
  config.attention_strategy = attention_strategy(arguments.attention_strategy);
  config.attention_products = attention_products(arguments.attention_products);
  config.attention_fp8_scales = {arguments.attention_qk_fp8_scale, arguments.attention_pv_fp8_scale};
  for (const auto& constraint : arguments.gemm_plan_constraint) {
    config = std::move(config).with_gemm_plan_constraint(constraint);
  }
  // Without the option the field keeps the value the PipelineConfig constructor gave it. The same
  // holds for the other optional limits below.
  if (arguments.tile_memory_budget_kib) {
    auto bytes = kib_to_bytes(*arguments.tile_memory_budget_kib, "tile SRAM budget overflow");
    if (!bytes) return std::unexpected(bytes.error());
    config.tile_memory_budget_bytes = *bytes;
  }
  if (arguments.exchange_table_budget_kib) {
    auto bytes = kib_to_bytes(*arguments.exchange_table_budget_kib, "exchange table budget overflow");
    if (!bytes) return std::unexpected(bytes.error());
    config.exchange_table_budget_bytes = *bytes;
  }
  if (arguments.exchange_transfer_limit_per_tile) {
    config.exchange_transfer_limit_per_tile = *arguments.exchange_transfer_limit_per_tile;
  }
  config.exchange_diagnostics = arguments.exchange_diagnostics;
  // Streaming wins if both flags are set, and with neither the default policy stays in place.
  if (arguments.stream_conversions) {
    config.conversion_streaming = mid::ConversionStreamingPolicy::Always;
  } else if (arguments.materialize_conversions) {
    config.conversion_streaming = mid::ConversionStreamingPolicy::Never;
  }
  return config;
}

// Step 13. The ViT encoder's inputs are all planner-chosen F16, and it is profiled unless told not to be.
std::expected<graph::ComputeGraph, Error> workload_graph(const Arguments& arguments, const StartupValues& values,
                                                         const ConfigurationSteps& steps, mid::PipelineConfig& config) {
  // Other workloads return here, so the F16 inputs and the profiling switch below apply to the ViT
  // benchmark alone.
  if (arguments.workload != Workload::SiglipVitBenchmark) return build_workload_graph(arguments, values, config);
  auto built = steps.build_vit(arguments.vit, arguments.fuse_qkv);
  if (!built) return std::unexpected(built.error());
  for (const auto& input : built->inputs) {
    // Every input is registered as F16 first; a later FP8 scale registers the weights again with
    // its own precision, which is why this has to run before that step.
    config = std::move(config).with_automatic_input(input.value, layout::Precision{layout::Precision::F16{}});
  }
  config.profiling = !arguments.no_profile;
  return built;
}

// The first test catches the generic parallel GEMM, the second a concrete candidate whose planned
// operator is a GEMM. std::get throws on any other alternative, so a new kind of candidate needs
// its own branch ahead of it.
bool is_gemm_candidate(const catalogue::OperatorCandidate& candidate) {
  if (std::holds_alternative<catalogue::OperatorCandidate::ParallelGemm>(candidate.value)) return true;
  const auto& concrete = std::get<catalogue::ConcreteOperatorCandidate>(candidate.value);
  return std::holds_alternative<mid::op::MidOperator::Gemm>(concrete.plan.op.value);
}

// Step 14: every GEMM runs natively in F8F143 with the one scale, fed by F8F143 inputs.
ConfigStep apply_fp8_scale(std::int8_t scale, const Arguments& arguments, const graph::ComputeGraph& graph,
                           mid::PipelineConfig& config) {
  // An int8_t can hold -128 to 127, so the range has to be checked here. It is done before
  // anything is changed, which leaves the configuration untouched on failure.
  if (scale < -16 || scale > 15) {
    return config_failure("FP8 operand scale must be in -16..=15 so the product scale fits the ISA");
  }
  // The old GEMM candidates must go before the new one is added: the predicate also matches
  // ParallelGemm, so erasing afterwards would remove the replacement too.
  std::erase_if(config.operator_candidates, is_gemm_candidate);
  const layout::Precision fp8{layout::Precision::F8F143{scale}};
  config.operator_candidates.push_back(catalogue::OperatorCandidate{catalogue::OperatorCandidate::ParallelGemm{
      .tile_count = config.tile_count,
      .multiply = fp8,
      .options = graph::GemmOptions{},
      .accumulate = mid::op::AccumulationPrecision::F16,
  }});
  // The ViT encoder keeps its image patches in F16; only its weights are narrowed.
  const bool weights_only = arguments.workload == Workload::SiglipVitBenchmark;
  for (const auto& input : graph.inputs) {
    // The suffix includes the dot: in the ViT benchmark "head.weight" becomes FP8, while
    // "head.bias" keeps the F16 it was given when the graph was built. For other workloads no
    // input is skipped.
    if (weights_only && !input.name.ends_with(".weight")) continue;
    config = std::move(config).with_automatic_input(input.value, fp8);
  }
  return {};
}

// Step 17: the file holds nothing but the array; an unreadable file is named.
std::expected<std::optional<std::vector<std::uint16_t>>, Error> tile_mapping(const Arguments& arguments) {
  // An empty optional is a success meaning that no mapping was requested, which callers must keep
  // apart from the error case.
  if (!arguments.tile_mapping) return std::nullopt;
  auto bytes = read_file(*arguments.tile_mapping);
  if (!bytes) {
    return std::unexpected(zur_common::Error::msg(bytes.error().message()).context("read " + arguments.tile_mapping->string()));
  }
  // The view borrows the buffer in `bytes` and carries its length, so no terminating zero is
  // needed, but the buffer has to stay alive until parsing is done.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto mapping = zur_common::json::read_document<std::vector<std::uint16_t>>(text);
  if (!mapping) return std::unexpected(zur_common::chain_of(mapping.error()));
  // The explicit move is needed because the return type wraps the vector in an optional; returning
  // `*mapping` alone would copy it.
  return std::move(*mapping);
}

}  // namespace

// The callables start out as the real implementations. A caller may replace either one, but must
// not leave it empty, as calling an empty std::function throws.
ConfigurationSteps::ConfigurationSteps() : build_vit(vit::build), calibrate(reference_fixture::configure) {}

std::expected<CompilerConfiguration, Error> configure_compiler(const Arguments& arguments, const StartupValues& values,
                                                               const ConfigurationSteps& steps) {
  auto config = options_config(arguments, values.tile_count);
  if (!config) return std::unexpected(config.error());
  auto graph = workload_graph(arguments, values, steps, *config);
  if (!graph) return std::unexpected(graph.error());
  // Needs the finished graph, because the scale is applied to the graph's inputs by value and
  // name.
  if (arguments.fp8_scale) {
    if (auto applied = apply_fp8_scale(*arguments.fp8_scale, arguments, *graph, *config); !applied) {
      return std::unexpected(applied.error());
    }
  }
  // Runs after the FP8 step, so the calibration receives the candidates and input precisions that
  // step set and can still change them.
  if (arguments.reference_calibration) {
    if (auto calibrated = steps.calibrate(*graph, *config, *arguments.reference_calibration); !calibrated) {
      return std::unexpected(calibrated.error());
    }
  }
  config->memory_profile_directory = arguments.memory_profile_directory;
  auto mapping = tile_mapping(arguments);
  if (!mapping) return std::unexpected(mapping.error());

  const auto& runtime_source = values.runtime_source;
  // Rejects an empty path and a bare root such as "/". A plain file name passes, and its
  // parent_path() is then empty.
  if (runtime_source.empty() || !runtime_source.has_relative_path()) {
    return config_failure("runtime source has no parent directory");
  }
  // Graph, configuration and mapping are moved out, so none of the three locals may be used after
  // this point. The runtime source is copied, since `values` is const.
  return CompilerConfiguration{
      .graph = std::move(*graph),
      .package = zur_codegen::package::PackageConfig{.toolchain = zur_elf::Toolchain::from_sdk(arguments.sdk),
                                                     .runtime_source = runtime_source,
                                                     .runtime_directory = runtime_source.parent_path(),
                                                     .pipeline = std::move(*config),
                                                     .tile_mapping = std::move(*mapping),
                                                     .run_invocations = arguments.reference_inferences},
  };
}

}  // namespace quorvel
