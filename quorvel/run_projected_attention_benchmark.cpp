/*
 * Runs the attention blocks once on constant inputs and compares the output elements with one
 * number computed on the host. The model width is derived from the head count and fixes both the
 * input values and that number, so the two must use the same width. The cycle log and the profile
 * are produced from the output image before its numbers are checked, so they remain available when
 * the check fails. The PASS line is printed after all steps have succeeded.
 */
#include "quorvel/run_projected_attention_benchmark.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "quorvel/benchmark_cycles.hpp"
#include "quorvel/constant_inputs.hpp"
#include "quorvel/diagnostic/element_encoding.hpp"
#include "quorvel/diagnostic/pack_bindings.hpp"
#include "quorvel/integer_conversion.hpp"
#include "quorvel/run_initialized_program.hpp"
#include "quorvel/verify_logical_output.hpp"
#include "quorvel/write_profile.hpp"
#include "zur-common/checked.hpp"

namespace quorvel {

using zur_common::Error;

float projected_attention_expected_value(std::uint32_t width, std::int32_t blocks) {
  // The weights reach the device in half precision, so each block scales a
  // row of ones by width × half(1 / width) rather than by exactly 1.
  const float r = diagnostic::float_from_half(diagnostic::half_from_float(1.0f / static_cast<float>(width)));
  // For width 72, 1 / 72 becomes 1820 / 131072 in half precision, so base is 131040 / 131072,
  // about 0.999756. For a power of two such as 64 the reciprocal is exact and base is 1.
  float base = static_cast<float>(width) * r;
  float result = 1.0f;
  // Raises base to the power `blocks` by repeated squaring: 5 is binary 101, so result takes base
  // and base to the fourth. Zero blocks leave 1. The count must not be negative, as the cast would
  // make it huge.
  for (auto n = static_cast<std::uint32_t>(blocks); n != 0; n >>= 1) {
    if ((n & 1u) != 0) result *= base;
    base *= base;
  }
  return result;
}

std::expected<void, Error> run_projected_attention_benchmark(
    zur_runtime::Runtime& runtime, const zur_package::Application& application,
    const zur_codegen::package::CompiledPackage& compiled, std::uint32_t blocks, std::uint32_t heads,
    std::uint64_t clock_hz, std::uint64_t timeout_seconds, const std::optional<std::filesystem::path>& profile,
    std::ostream& out, std::ostream& err) {
  // 16 heads give a width of 1152. The checked product keeps a large head count from wrapping to a
  // small width that would look valid.
  const auto width = zur_common::checked_mul(std::uint32_t{72}, heads);
  if (!width) return std::unexpected(Error::msg("attention model width overflow"));

  const auto values = constant_inputs(compiled.inputs, projected_attention_input_rule(*width));
  auto packed = diagnostic::pack_inputs(application, compiled.inputs, values);
  if (!packed) return std::unexpected(std::move(packed).error());
  auto output = run_initialized_program(runtime, application, packed->weights, packed->inputs, timeout_seconds, err);
  if (!output) return std::unexpected(std::move(output).error());
  log_benchmark_cycles("siglip-attention-benchmark", application.outputs, *output, compiled.estimated_cycles);
  if (auto written = write_profile(application, *output, clock_hz, profile, out); !written) {
    return std::unexpected(std::move(written).error());
  }

  const auto entry = std::ranges::find_if(compiled.outputs,
                                          [](const diagnostic::DiagnosticTensor& t) { return t.name == "output.0"; });
  if (entry == compiled.outputs.end()) {
    return std::unexpected(Error::msg("attention package has no logical output storage map"));
  }
  // The expected-value function takes a signed count, so a count that does not convert is an error
  // rather than a negative power.
  const auto block_count = convert_integer<std::int32_t>(blocks);
  if (!block_count) return std::unexpected(block_count.error());
  const float value = projected_attention_expected_value(*width, *block_count);
  // The inputs are uniform, so one value stands for each element, whatever the output shape.
  const std::vector<float> expected(diagnostic::element_count(entry->shape), value);
  const ReferenceTolerance tolerance{ReferenceTolerance::Elementwise{0.02f, 0.0f}};
  auto error = verify_logical_output(application.outputs, *entry, *output, expected, tolerance, out);
  if (!error) return std::unexpected(std::move(error).error());
  out << fmt::format("attentionNumericalChecks={} blocks={} expected={:.6f} maxError={:.6f} numericalTest=PASS\n",
                     expected.size(), blocks, value, *error);
  return {};
}

}  // namespace quorvel
