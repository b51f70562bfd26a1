#include "quorvel/vit/build.hpp"

namespace quorvel::vit {

std::expected<zur_codegen::graph::ComputeGraph, zur_common::Error> build(const Options&, bool) {
  return std::unexpected(zur_common::Error::msg("the ViT encoder graph is not built yet"));
}

}  // namespace quorvel::vit
