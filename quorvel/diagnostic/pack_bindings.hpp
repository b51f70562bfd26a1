// Host tensors written into the byte images of a package's bindings, slice by
// slice, in the element encoding of each tensor's precision: the weight image
// of the "initialize" call and the input image of every "run" call. A binding
// occupies its size (the largest slice end) in its image; bytes no element
// covers stay zero. A failed call returns no partial image.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "quorvel/diagnostic/diagnostic_tensor.hpp"
#include "quorvel/diagnostic/host_tensor.hpp"
#include "zur-common/error.hpp"
#include "zur-package/application.hpp"

namespace quorvel::diagnostic {

// The images of all bindings, concatenated in binding order; the bindings are
// packed in parallel, and of several failures the first binding's is returned.
// Errors: "diagnostic metadata for {} is missing" (no tensor of the binding's
// name), "binding slice for {} shard is missing", "logical element exceeds
// binding {} shard", "binding {} does not store logical element {}", and the
// storage geometry's errors unchanged.
std::expected<std::vector<std::uint8_t>, zur_common::Error> pack_bindings(
    std::span<const zur_package::Binding> bindings, std::span<const DiagnosticTensor> tensors,
    const HostValueMap& values);

struct PackedImages {
  std::vector<std::uint8_t> weights;
  std::vector<std::uint8_t> inputs;
};

// The application's weights, then its inputs; the inputs are not packed after
// a failure of the weights.
std::expected<PackedImages, zur_common::Error> pack_inputs(const zur_package::Application& application,
                                                           std::span<const DiagnosticTensor> tensors,
                                                           const HostValueMap& values);

}  // namespace quorvel::diagnostic
