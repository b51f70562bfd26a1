// The numerical check of a compiled graph against the host reference: Gaussian
// inputs, one "initialize", N "run" calls with the same inputs, every output
// within the tolerance and every later output equal to the first.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <vector>

#include "quorvel/reference_tolerance.hpp"
#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/package/compiled_package.hpp"
#include "zur-common/error.hpp"
#include "zur-package/application.hpp"
#include "zur-runtime/runtime.hpp"

namespace quorvel {

// Where the measured cycle profile goes, and the clock it is read with.
struct ProfileRequest {
  std::filesystem::path path;
  std::uint64_t clock_hz = 0;
};

struct ReferenceRun {
  // The collected output bytes of the last run call.
  std::vector<std::uint8_t> output;
  // Over all run calls; 0 when no element was compared.
  float maximum_absolute_error = 0.0f;
};

struct ReferenceRunOptions {
  std::uint64_t timeout_seconds = 0;
  ReferenceTolerance tolerance;
  // Compare with unquantised FP32 inputs, weights and intermediate results.
  bool fp32 = false;
  std::uint32_t calls = 1;
  std::optional<std::filesystem::path> save_directory;
  std::optional<ProfileRequest> profile;
};

std::expected<ReferenceRun, zur_common::Error> run_reference(zur_runtime::Runtime& runtime,
                                                             const zur_package::Application& application,
                                                             const zur_codegen::graph::ComputeGraph& graph,
                                                             const zur_codegen::package::CompiledPackage& compiled,
                                                             const ReferenceRunOptions& options, std::ostream& out,
                                                             std::ostream& err);

}  // namespace quorvel
