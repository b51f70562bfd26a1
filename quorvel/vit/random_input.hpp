// The deterministic initial value of an element of the ViT encoder's named
// inputs ("vit." names), which gives host and device weights of realistic
// scale: unit norm scales, near-zero biases, weights scaled by their fan-in
// and fan-out, one pooling probe shared by every image of the batch, and a
// zero class-token row in the PE preset's patches. Other inputs get no value
// and the caller draws them itself.
#pragma once

#include <cstdint>
#include <optional>

#include "zur-codegen/graph/compute_graph.hpp"

namespace quorvel::vit {

// Element `index` (row-major) of `input`, drawn from `gaussian(seed, ...)`.
std::optional<float> random_input(const zur_codegen::graph::GraphInput& input, std::uint64_t seed,
                                  std::uint64_t index);

}  // namespace quorvel::vit
