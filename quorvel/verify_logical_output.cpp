/*
 * Compares a device output with host reference values and returns the largest absolute error, or
 * an error that says why the output is refused. Shards are matched to slices of the binding by
 * tile and address, and their elements are decoded from the output bytes and compared at their
 * logical index. Under the elementwise rule the tolerance is applied right there; under the cosine
 * rule the decoded values are collected and judged together at the end. Values that are not finite
 * fail under both rules.
 */
#include "quorvel/verify_logical_output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <vector>

#include "quorvel/cosine_similarity.hpp"
#include "quorvel/diagnostic/element_encoding.hpp"
#include "quorvel/diagnostic/host_tensor.hpp"
#include "quorvel/diagnostic/shard_elements.hpp"
#include "quorvel/output_binding.hpp"
#include "zur-common/checked.hpp"

namespace quorvel {
namespace {

using zur_common::Error;

struct ElementFailure {
  std::uint64_t index;
  float host;
  float device;
  float error;
};

// Limits the list in the message; the failure count goes on past it.
constexpr std::size_t kListedFailures = 16;

// Prints index, host value, device value and error for each failure, as in [(3, 1.5, 1.25, 0.25)].
std::string failure_list(const std::vector<ElementFailure>& failures) {
  std::string text = "[";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    const ElementFailure& f = failures[i];
    text += fmt::format("{}({}, {}, {}, {})", i == 0 ? "" : ", ", f.index, f.host, f.device, f.error);
  }
  return text + "]";
}

}  // namespace

std::expected<float, Error> verify_logical_output(std::span<const zur_package::Binding> outputs,
                                                  const diagnostic::DiagnosticTensor& entry,
                                                  std::span<const std::uint8_t> output,
                                                  std::span<const float> reference,
                                                  const ReferenceTolerance& tolerance, std::ostream& out) {
  auto located = output_binding(outputs, "output.0");
  if (!located) return std::unexpected(std::move(located).error());
  const std::uint64_t count = diagnostic::element_count(entry.shape);
  // With the sizes equal, the one index check in the loop covers the reference, the seen bits and
  // the collected values.
  if (reference.size() != count) {
    return std::unexpected(Error::msg("logical output metadata is inconsistent with its reference"));
  }
  const auto* elementwise = std::get_if<ReferenceTolerance::Elementwise>(&tolerance.value);
  // One bit per element; the decoded values are kept only for the cosine rule.
  std::vector<bool> seen(count, false);
  // Stays empty under the elementwise rule, which is also how the loop knows not to store values.
  std::vector<float> device_values(elementwise != nullptr ? 0 : count, 0.0f);
  std::uint64_t compared = 0;
  std::uint64_t failed = 0;
  float maximum_error = 0.0f;
  std::vector<ElementFailure> failures;
  const std::uint32_t width = entry.precision.element_size();
  for (const diagnostic::DiagnosticShard& shard : entry.shards) {
    const auto& slices = located->binding->slices;
    const auto slice = std::ranges::find_if(slices, [&](const zur_package::RegionSlice& s) {
      return s.tile == shard.physical_tile && s.address == shard.address;
    });
    if (slice == slices.end()) return std::unexpected(Error::msg("output binding slice is missing"));
    auto elements = diagnostic::shard_elements(entry, shard);
    if (!elements) return std::unexpected(std::move(elements).error());
    for (const diagnostic::ShardElement& element : *elements) {
      if (element.index >= count) {
        return std::unexpected(Error::msg("logical output metadata is inconsistent with its reference"));
      }
      // The element's place is the sum of binding, slice and element offsets: 4 + 16 + 8 puts a
      // 2-byte element at bytes 28 to 30. An overflow in any step leaves the end empty and is
      // refused like a range past the output.
      const auto base = zur_common::checked_add(located->offset, slice->host_offset);
      const auto position = base ? zur_common::checked_add(*base, std::uint64_t{element.offset}) : std::nullopt;
      const auto end = position ? zur_common::checked_add(*position, std::uint64_t{width}) : std::nullopt;
      if (!end || *end > output.size()) return std::unexpected(Error::msg("logical output exceeds host output"));
      const float d = diagnostic::decode_element(entry.precision, output.subspan(*position, width));
      const float h = reference[element.index];
      const float error = std::fabs(d - h);
      // Counts shard values, not logical elements, so an element held by two shards is compared
      // twice.
      ++compared;
      if (error > maximum_error) maximum_error = error;  // a NaN error leaves the maximum
      seen[element.index] = true;
      if (!device_values.empty()) device_values[element.index] = d;
      // Needed apart from the tolerance: a NaN error compares false with any limit and would pass,
      // as would two equal infinities, whose difference is NaN.
      bool fails = !std::isfinite(d) || !std::isfinite(h);
      // With rtol 0.01 and atol 0.001 a host value of 2 allows an error of 0.021.
      if (elementwise != nullptr && error > std::fabs(h) * elementwise->rtol + elementwise->atol) fails = true;
      if (!fails) continue;
      ++failed;
      if (failures.size() < kListedFailures) failures.push_back({element.index, h, d, error});
    }
  }
  // Coverage is checked before the failures are reported, so a missing element takes precedence
  // over wrong values.
  if (const auto unseen = std::ranges::find(seen, false); unseen != seen.end()) {
    return std::unexpected(
        Error::msg(fmt::format("output does not contain logical element {}", unseen - seen.begin())));
  }
  if (failed > 0) {
    return std::unexpected(Error::msg(fmt::format(
        "numerical comparison failed for {}/{} logical shard values (maximum absolute error {}): {}", failed, compared,
        maximum_error, failure_list(failures))));
  }
  if (elementwise != nullptr) return maximum_error;
  const double minimum = std::get<ReferenceTolerance::Cosine>(tolerance.value).minimum;
  // A scalar has no last dimension, and back() on an empty shape is undefined.
  if (entry.shape.empty()) return std::unexpected(Error::msg("embedding has no feature dimension"));
  auto cosine = minimum_cosine_similarity(device_values, reference, entry.shape.back());
  if (!cosine) return std::unexpected(std::move(cosine).error());
  // Printed before the threshold is applied, so a run that fails it still shows the figure.
  out << fmt::format("referenceMinimumCosineSimilarity={:.9f}\n", *cosine);
  // The minimum itself does not pass, and neither does a NaN similarity.
  if (*cosine > minimum) return maximum_error;
  return std::unexpected(
      Error::msg(fmt::format("minimum embedding cosine similarity {} must exceed {}", *cosine, minimum)));
}

}  // namespace quorvel
