// The check every graph output goes through: decodes "output.0" from the
// collected host bytes, shard by shard through the output's storage record,
// and compares each logical element with the host reference under a
// tolerance, listing the first failing elements.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>

#include "quorvel/diagnostic/diagnostic_tensor.hpp"
#include "quorvel/reference_tolerance.hpp"
#include "zur-common/error.hpp"
#include "zur-package/application.hpp"

namespace quorvel {

// Returns the largest absolute error over the compared elements (0 when none
// was compared). Any element whose device or host value is not finite fails,
// and under `Elementwise` any beyond its bound; under `Cosine` the line
// "referenceMinimumCosineSimilarity={:.9}" goes to `out` and the smallest row
// similarity must exceed the minimum. Errors: those of `output_binding`,
// "logical output metadata is inconsistent with its reference", "output
// binding slice is missing", the storage geometry's, "logical output exceeds
// host output", "output does not contain logical element {}", "numerical
// comparison failed for {}/{} logical shard values (maximum absolute error
// {}): {}" (at most 16 failures listed), "embedding has no feature
// dimension", those of `minimum_cosine_similarity`, and "minimum embedding
// cosine similarity {} must exceed {}".
std::expected<float, zur_common::Error> verify_logical_output(std::span<const zur_package::Binding> outputs,
                                                              const diagnostic::DiagnosticTensor& entry,
                                                              std::span<const std::uint8_t> output,
                                                              std::span<const float> reference,
                                                              const ReferenceTolerance& tolerance, std::ostream& out);

}  // namespace quorvel
