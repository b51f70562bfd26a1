/*
 * Runs an optional fixture check, then at most one of two package builders, then the write to
 * disk, and returns at the first failure. A package is moved into the result only after its write
 * has succeeded, so a caller that gets a package also has the file.
 */
#include "quorvel/build_or_reuse.hpp"

#include "quorvel/write_package.hpp"
#include "zur-codegen/package/build_diagnostic_package.hpp"
#include "zur-codegen/package/build_package.hpp"

namespace quorvel {

std::expected<BuiltPackages, zur_common::Error> build_or_reuse(const Arguments& arguments,
                                                               const CompilerConfiguration& configured,
                                                               const GraphRoadSteps& steps) {
  if (arguments.reference_fixture) {
    auto valid = steps.validate_fixture(*arguments.reference_fixture, configured.graph, arguments.reference_inferences);
    if (!valid) return std::unexpected(valid.error());
  }
  BuiltPackages built;
  // The diagnostic build is tested first and would win over reuse; the command line refuses that
  // pair.
  if (arguments.diagnostic_run) {
    auto package = zur_codegen::package::build_diagnostic_package(configured.graph, configured.package);
    if (!package) return std::unexpected(zur_common::chain_of(package.error()));
    if (auto written = write_package(package->application, arguments.package); !written) {
      return std::unexpected(written.error());
    }
    built.diagnostic = std::move(*package);
  } else if (!arguments.reuse_package) {
    auto package = zur_codegen::package::build_package(configured.graph, configured.package);
    if (!package) return std::unexpected(zur_common::chain_of(package.error()));
    if (auto written = write_package(package->application, arguments.package); !written) {
      return std::unexpected(written.error());
    }
    built.compiled = std::move(*package);
  }
  // With a reused package neither branch has run and both members are empty, so callers must test
  // before dereferencing.
  return built;
}

}  // namespace quorvel
