/*
 * Generates input values from the compiled package's input descriptions, runs them once, and
 * compares the logical output with values computed for the same shape. The compiled package
 * describes the tensors, while the application describes the bindings that hold their bytes, so
 * packing and checking both need the two together.
 */
#include "quorvel/run_gemm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "quorvel/diagnostic/pack_bindings.hpp"
#include "quorvel/gemm_smoke_values.hpp"
#include "quorvel/run_initialized_program.hpp"
#include "quorvel/verify_logical_output.hpp"

namespace quorvel {

using zur_common::Error;

std::expected<void, Error> run_gemm(zur_runtime::Runtime& runtime, const zur_package::Application& application,
                                    const zur_codegen::package::CompiledPackage& compiled,
                                    std::uint64_t timeout_seconds, std::ostream& out, std::ostream& err) {
  auto values = gemm_smoke_inputs(compiled.inputs);
  if (!values) return std::unexpected(std::move(values).error());
  auto packed = diagnostic::pack_inputs(application, compiled.inputs, *values);
  if (!packed) return std::unexpected(std::move(packed).error());
  auto output = run_initialized_program(runtime, application, packed->weights, packed->inputs, timeout_seconds, err);
  if (!output) return std::unexpected(std::move(output).error());
  // The storage map is looked up after the run, so a package without it fails only once the device
  // has finished.
  const auto entry = std::ranges::find_if(compiled.outputs,
                                          [](const diagnostic::DiagnosticTensor& t) { return t.name == "output.0"; });
  if (entry == compiled.outputs.end()) {
    return std::unexpected(Error::msg("GEMM package has no logical output storage map"));
  }
  auto expected = gemm_smoke_expected_output(entry->shape);
  if (!expected) return std::unexpected(std::move(expected).error());
  // Both limits are zero, so the expected values must be met without any rounding allowance.
  const ReferenceTolerance exact{ReferenceTolerance::Elementwise{0.0f, 0.0f}};
  if (auto verified = verify_logical_output(application.outputs, *entry, *output, *expected, exact, out); !verified) {
    return std::unexpected(std::move(verified).error());
  }
  // Reached only after verification succeeds; the count is the number of expected elements.
  out << fmt::format("gemmNumericalChecks={} numericalTest=PASS\n", expected->size());
  return {};
}

}  // namespace quorvel
