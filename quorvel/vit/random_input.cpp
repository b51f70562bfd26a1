#include "quorvel/vit/random_input.hpp"

namespace quorvel::vit {

std::optional<float> random_input(const zur_codegen::graph::GraphInput&, std::uint64_t, std::uint64_t) {
  return std::nullopt;
}

}  // namespace quorvel::vit
