// The data a numerical run feeds to the device and to the host reference: one
// host tensor per graph input, drawn from the Gaussian test data (scaled, and
// rounded to the precision the device stores unless the reference runs in
// unquantised single precision), and the two packed images of the host calls.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "quorvel/diagnostic/diagnostic_tensor.hpp"
#include "quorvel/diagnostic/host_tensor.hpp"
#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-common/error.hpp"
#include "zur-package/application.hpp"

namespace quorvel::diagnostic {

// Every graph input is seeded with this constant XOR its value id.
inline constexpr std::uint64_t kInputSeed = 0x444941474E4F5354ull;

struct PreparedInputs {
  std::vector<std::uint8_t> weights;
  // Exactly one entry per graph input.
  HostValueMap values;
  std::vector<std::uint8_t> inputs;
};

// The host value of one graph input described by `tensor`: element k is the
// ViT rule's value when it gives one, else gaussian(seed, k) times the scale
// (1 / sqrt(shape[rank - 2]) of the tensor for parameters, 0.25 for host
// inputs), then rounded to the tensor's precision unless `reference_fp32`.
std::expected<HostTensor, zur_common::Error> prepare_input(const zur_codegen::graph::GraphInput& input,
                                                           const DiagnosticTensor& tensor, bool reference_fp32);

// All graph inputs on the thread pool, then `pack_inputs`. Errors:
// "diagnostic metadata for {} is missing" for an input no tensor describes
// (of several failures the first input's), and the packing errors.
std::expected<PreparedInputs, zur_common::Error> prepare_inputs(const zur_codegen::graph::ComputeGraph& graph,
                                                                const zur_package::Application& application,
                                                                std::span<const DiagnosticTensor> tensors,
                                                                bool reference_fp32);

}  // namespace quorvel::diagnostic
