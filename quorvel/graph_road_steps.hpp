// The steps of the graph workload road that live elsewhere, gathered so that
// the road reads as one sequence and tests can put stand-ins in: the
// configuration's graph builders, the fixture check, the expansion benchmark,
// the phase replay, the exchange-row inspection and the runners. The defaults call the real functions.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "quorvel/arguments.hpp"
#include "quorvel/compiler_configuration.hpp"
#include "quorvel/exchange_stress/phase_replay_package.hpp"
#include "quorvel/runner_dispatch.hpp"
#include "quorvel/startup_values.hpp"
#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/package/compiled_package.hpp"
#include "zur-codegen/package/package_config.hpp"
#include "zur-common/error.hpp"
#include "zur-elf/toolchain.hpp"
#include "zur-package/application.hpp"

namespace quorvel {

struct GraphRoadSteps {
  ConfigurationSteps configuration;
  std::function<std::expected<void, zur_common::Error>(
      const std::filesystem::path& fixture, const zur_codegen::graph::ComputeGraph& graph, std::uint32_t calls)>
      validate_fixture;
  // The expansion benchmark of the graph as pretty JSON text (caching on or off).
  std::function<std::expected<std::string, zur_common::Error>(
      const zur_codegen::graph::ComputeGraph& graph, const zur_codegen::package::PackageConfig& config, bool caching)>
      benchmark_expansion;
  std::function<std::expected<exchange_stress::PhaseReplayPackage, zur_common::Error>(
      const zur_codegen::package::CompiledPackage& compiled, std::uint64_t phase, const zur_elf::Toolchain& toolchain,
      const std::filesystem::path& runtime_source)>
      build_phase_replay;
  std::function<std::expected<void, zur_common::Error>(
      const Arguments& arguments, const exchange_stress::PhaseReplayPackage& package, const StartupValues& values,
      std::ostream& out, std::ostream& err)>
      execute_exchange_replay;
  std::function<std::expected<std::string, zur_common::Error>(const zur_package::Application& application,
                                                              std::optional<std::uint32_t> inspect_tile)>
      inspect_rows;
  Runners runners;

  GraphRoadSteps();
};

}  // namespace quorvel
