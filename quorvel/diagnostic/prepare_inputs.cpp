/*
 * Generates one host tensor per graph input in parallel, then hands those same tensors to the
 * packing of the device's weight and input images. Each input is matched to its diagnostic tensor
 * by value id; that tensor supplies the precision and, for parameters, the extent behind the
 * scale. The images come last, because packing reads the completed value map.
 */
#include "quorvel/diagnostic/prepare_inputs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "quorvel/diagnostic/pack_bindings.hpp"
#include "quorvel/diagnostic/round_to_precision.hpp"
#include "quorvel/gaussian.hpp"
#include "quorvel/vit/random_input.hpp"
#include "zur-common/parallel.hpp"

namespace quorvel::diagnostic {

namespace graph = zur_codegen::graph;
using zur_common::Error;

std::expected<HostTensor, Error> prepare_input(const graph::GraphInput& input, const DiagnosticTensor& tensor,
                                               bool reference_fp32) {
  float scale = 0.25f;
  if (input.kind == graph::GraphInputKind::Parameter) {
    if (tensor.shape.empty()) {
      return std::unexpected(Error::msg(fmt::format("parameter {} has no dimension to scale by", input.name)));
    }
    // The second-to-last extent sets the scale, or the sole extent at rank one: {256, 64} gives 1
    // / sqrt(256) = 0.0625, and {64} gives 0.125.
    const std::uint32_t d = tensor.shape[tensor.shape.size() >= 2 ? tensor.shape.size() - 2 : 0];
    scale = 1.0f / std::sqrt(static_cast<float>(d));
  }
  const std::uint64_t seed = kInputSeed ^ std::uint64_t{input.value.index};
  const std::uint64_t count = input.shape.elements();
  HostTensor host{input.shape.dims, {}};
  host.values.reserve(count);
  for (std::uint64_t k = 0; k < count; ++k) {
    float v = 0.0f;
    if (const auto given = vit::random_input(input, seed, k)) {
      v = *given;
    } else {
      v = gaussian(seed, k) * scale;
    }
    // Rounding comes after scaling, so that the host value is one the stored precision can
    // represent; a value from the ViT rule is rounded too, but not scaled.
    host.values.push_back(reference_fp32 ? v : round_to_precision(v, tensor.precision));
  }
  return host;
}

std::expected<PreparedInputs, Error> prepare_inputs(const graph::ComputeGraph& graph,
                                                    const zur_package::Application& application,
                                                    std::span<const DiagnosticTensor> tensors, bool reference_fp32) {
  auto prepared = zur_common::parallel_map(graph.inputs.size(), [&](std::size_t i) -> std::expected<HostTensor, Error> {
    const graph::GraphInput& input = graph.inputs[i];
    const auto tensor =
        std::ranges::find_if(tensors, [&](const DiagnosticTensor& t) { return t.value == input.value; });
    if (tensor == tensors.end()) {
      return std::unexpected(Error::msg(fmt::format("diagnostic metadata for {} is missing", input.name)));
    }
    return prepare_input(input, *tensor, reference_fp32);
  });
  if (!prepared) return std::unexpected(std::move(prepared).error());
  PreparedInputs out;
  for (std::size_t i = 0; i < graph.inputs.size(); ++i) {
    // Result i belongs to input i, which is what lets the tensor be moved out under that input's
    // value id.
    out.values.insert_or_assign(graph.inputs[i].value, std::move((*prepared)[i]));
  }
  auto images = pack_inputs(application, tensors, out.values);
  if (!images) return std::unexpected(std::move(images).error());
  out.weights = std::move(images->weights);
  out.inputs = std::move(images->inputs);
  return out;
}

}  // namespace quorvel::diagnostic
