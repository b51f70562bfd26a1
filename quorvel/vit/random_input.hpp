// The deterministic initial value of an element of the ViT encoder's named
// inputs ("vit." names), which gives host and device weights of realistic
// scale. Until the encoder's own rules are written it gives no value for any
// input, and every input takes the plain scaled Gaussian sample instead.
#pragma once

#include <cstdint>
#include <optional>

#include "zur-codegen/graph/compute_graph.hpp"

namespace quorvel::vit {

std::optional<float> random_input(const zur_codegen::graph::GraphInput& input, std::uint64_t seed,
                                  std::uint64_t index);

}  // namespace quorvel::vit
