// The compute graph of the ViT encoder workload ("siglip-vit-benchmark"):
// patch embedding, the encoder layers and the pooling head of the chosen
// model preset, with parameters named "vit.{}.weight", "vit.{}.bias", ...
#pragma once

#include <expected>

#include "quorvel/vit/options.hpp"
#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-common/error.hpp"

namespace quorvel::vit {

// `fused` shares one projection between the query, key and value inputs.
std::expected<zur_codegen::graph::ComputeGraph, zur_common::Error> build(const Options& options, bool fused);

}  // namespace quorvel::vit
