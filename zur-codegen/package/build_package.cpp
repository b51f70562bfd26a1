/*
 * Drives a build from compute graph to host-ready package. The shared core compiles the runtime,
 * puts it into a validator context with the configuration, and gives the plan search two
 * callbacks: one validates a candidate, the other proposes a tile mapping. `build_package` then
 * describes the winner's inputs and outputs against a topology of the same tile count and moves
 * everything into the result. Each step returns its error at once, so later steps can rely on the
 * earlier results.
 */
#include "zur-codegen/package/build_package.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <vector>

#include "zur-codegen/package/build_phase.hpp"
#include "zur-codegen/package/check_tile_count.hpp"
#include "zur-codegen/package/local/optimize.hpp"
#include "zur-codegen/package/local/validate.hpp"
#include "zur-codegen/package/package_precisions.hpp"
#include "zur-codegen/package/placement/model_mapping.hpp"
#include "zur-codegen/package/z600_tile_order.hpp"
#include "zur-codegen/place/profile/write.hpp"
#include "zur-common/log.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_codegen::package {

namespace {

// The validator chain bound to this build's runtime and configuration.
local::SearchBackEnd real_back_end(const local::ValidatorContext& context) {
  // The validate callback captures `context` by reference, so the context must outlive the
  // returned back end and every copy of it. The mapping callback captures nothing.
  return local::SearchBackEnd{
      .validate =
          [&context](const mid::baseline::Baseline& baseline, const mid::PipelineConfig& config,
                     const std::optional<std::vector<std::uint16_t>>& mapping,
                     const std::shared_ptr<low::expand::cache::ExpansionCache>& cache,
                     exchange::reuse::ExchangeScheduleCache& recipes, std::optional<std::uint64_t> cycles_to_beat,
                     local::ExpansionHandOver* hand_over, std::stop_token stop) {
            return local::validate(baseline, config, mapping, cache, recipes, context, cycles_to_beat, hand_over,
                                   std::move(stop));
          },
      .propose_mapping = [](const low::LowProgram& program, const place::Placement& placement)
          -> std::expected<std::optional<std::vector<std::uint16_t>>, PackageBuildError> {
        auto modelled = placement::model_mapping(program, placement, true);
        if (!modelled) return std::unexpected(std::move(modelled.error()));
        // Only the mapping goes back to the search; the rest of the model's result is dropped
        // here.
        return std::move(modelled->mapping);
      }};
}

// Names outputs by position, in the same "output.N" form that `PackageBindings::create` uses for
// its bindings. Change both together, or the descriptions and bindings of one output will carry
// different names.
std::expected<std::vector<DiagnosticTensor>, PackageBuildError> package_outputs(
    const low::LowProgram& program, const place::Placement& placement, const zur_exchange::Topology& topology) {
  std::vector<DiagnosticTensor> outputs;
  const auto& graph_outputs = program.graph->outputs;
  for (std::size_t i = 0; i < graph_outputs.size(); ++i) {
    auto tensor = diagnostic_tensor(program, placement, topology, graph_outputs[i].value, fmt::format("output.{}", i));
    if (!tensor) return std::unexpected(std::move(tensor.error()));
    outputs.push_back(std::move(*tensor));
  }
  return outputs;
}

}  // namespace

std::expected<std::vector<DiagnosticTensor>, PackageBuildError> package_inputs(const low::LowProgram& program,
                                                                               const place::Placement& placement,
                                                                               const zur_exchange::Topology& topology) {
  std::vector<DiagnosticTensor> inputs;
  // Inputs of every kind are described, parameters as well as host inputs, with no split between
  // them as in the bindings.
  for (const low::graph::ProgramInput& input : program.graph->inputs) {
    auto tensor = diagnostic_tensor(program, placement, topology, input.value, input.name);
    if (!tensor) return std::unexpected(std::move(tensor.error()));
    inputs.push_back(std::move(*tensor));
  }
  return inputs;
}

std::expected<PackageArtifacts, PackageBuildError> build_package_artifacts(const graph::ComputeGraph& graph,
                                                                           const PackageConfig& config,
                                                                           bool diagnostic) {
  // Checked before anything is compiled, so a refused tile count costs no toolchain run.
  if (auto checked = check_tile_count(config.pipeline.tile_count); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // The caller's configuration is const, so the flags are set on a copy. The search and the
  // context's `pipeline` get this copy, while the context's `package` still comes from the
  // caller's configuration with its original flags. Code that needs the effective flags must read
  // `pipeline`.
  mid::PipelineConfig pipeline = config.pipeline;
  pipeline.diagnostic_checkpoints = diagnostic;
  // Cycle profiling and diagnostic checkpoints are never combined.
  if (diagnostic) pipeline.profiling = false;

  // The runtime compiles first: its failure is the build's error, logged
  // before anything of the search.
  auto runtime = build_phase("compile_runtime", [&]() -> std::expected<zur_elf::KernelArtifact, PackageBuildError> {
    auto compiled = config.toolchain.compile(config.runtime_source, "static_runtime", {});
    if (!compiled) return std::unexpected(PackageBuildError(std::move(compiled.error())));
    return std::move(*compiled);
  });
  if (!runtime) return std::unexpected(std::move(runtime.error()));

  // The runtime, the configuration and `pipeline` all stay alive until the search returns, and the
  // context is declared before the back end that refers to it.
  const local::ValidatorContext context{.runtime_object = runtime->object, .package = config, .pipeline = pipeline};
  const local::SearchBackEnd back_end = real_back_end(context);
  auto searched = build_phase("plan_package", [&] {
    return local::optimize(graph, pipeline, config.tile_mapping, back_end);
  });
  if (!searched) return std::unexpected(std::move(searched.error()));

  // Runs once, for the winner, and only when a directory is set. It has to come before the return
  // below, which moves out the application and program it reads. A failed write fails the whole
  // build.
  if (pipeline.memory_profile_directory) {
    const BuiltApplication& built = searched->application;
    if (auto written = place::profile::write(*pipeline.memory_profile_directory, searched->plan.low,
                                             built.placement.addresses, built.memory_map.allocations(),
                                             built.application.tiles);
        !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  return PackageArtifacts{.application = std::move(searched->application),
                          .program = std::move(searched->plan.low),
                          .estimated_cycles = searched->estimated_cycles};
}

std::expected<CompiledPackage, PackageBuildError> build_package(const graph::ComputeGraph& graph,
                                                                const PackageConfig& config) {
  // The span lasts until the function returns, so it also covers describing the inputs and
  // outputs, and it closes on the error paths too.
  const zur_common::log::ScopedSpan span(
      "zur_codegen.package.build", {zur_common::log::field("tile_count", config.pipeline.tile_count),
                                    zur_common::log::field("operations", graph.operations.size())});
  auto artifacts = build_package_artifacts(graph, config, false);
  if (!artifacts) return std::unexpected(std::move(artifacts.error()));
  // References into `artifacts`, not copies: the moves in the return statement empty its members.
  auto& [built, program, estimated_cycles] = *artifacts;

  // The tile count comes from the final program's graph, so the topology matches the tiles the
  // program was built for.
  auto topology = zur_exchange::Topology::create(z600_tile_order(program.graph->tile_count));
  if (!topology) return std::unexpected(PackageBuildError(std::move(topology.error())));
  auto inputs = package_inputs(program, built.placement, *topology);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  auto outputs = package_outputs(program, built.placement, *topology);
  if (!outputs) return std::unexpected(std::move(outputs.error()));

  // Both tensor lists were made from `built.placement` beforehand, and the precision lists read
  // only `program`, so no initializer here needs a member that an earlier one has moved out.
  return CompiledPackage{.application = std::move(built.application),
                         .inputs = std::move(*inputs),
                         .outputs = std::move(*outputs),
                         .value_precisions = package_value_precisions(*program.graph),
                         .multiply_precisions = package_multiply_precisions(*program.graph),
                         .exchange_phases = std::move(built.exchange_phases),
                         .exchange_schedule = std::move(built.exchange_schedule),
                         .exchange_table_base = built.exchange_table_base,
                         .estimated_cycles = estimated_cycles};
}

}  // namespace zur_codegen::package
