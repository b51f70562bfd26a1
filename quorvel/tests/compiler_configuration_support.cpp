/*
 * Builds a fixed command line with the SDK and runtime source filled in, adds the caller's
 * options, and takes it through parsed, derive_startup_values and configure_compiler, each of
 * which needs the result of the one before.
 */
#include "quorvel/tests/compiler_configuration_support.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "quorvel/startup_values.hpp"
#include "quorvel/tests/test_support.hpp"
#include "zur-common/testing/fake_sdk.hpp"
#include "zur-common/testing/scratch.hpp"

namespace quorvel_test {

quorvel::CompilerConfiguration configured_compiler(const std::vector<std::string>& options, PlanSearch search) {
  std::vector<std::string> args{"cfg", "--sdk", zur_common::testing::built_sdk().string(), "--runtime-source",
                                (zur_common::testing::source_dir() / "device" / "static_runtime.S").string()};
  args.insert(args.end(), options.begin(), options.end());
  const auto arguments = parsed(args);
  const auto values = quorvel::derive_startup_values(arguments);
  EXPECT_TRUE(values.has_value());
  auto configuration = quorvel::configure_compiler(arguments, *values, quorvel::ConfigurationSteps{});
  EXPECT_TRUE(configuration.has_value()) << configuration.error().message;
  // Changed only after the configuration is complete, so the graph, candidates and other settings
  // stay those the options gave.
  if (search == PlanSearch::BaselinePlanOnly) configuration->package.pipeline.optimization_steps = 0;
  return std::move(*configuration);
}

}  // namespace quorvel_test
