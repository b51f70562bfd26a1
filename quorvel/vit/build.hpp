// The compute graph of the ViT encoder workload ("siglip-vit-benchmark"):
// patch embedding, position embedding, the encoder layers and the attention
// pooling head of the chosen model preset, with parameters named "vit." + a
// dotted path. More than one layer is one structured repeat over per-layer
// weights, so the compiler plans one layer body.
#pragma once

#include <cstdint>
#include <expected>

#include "quorvel/vit/options.hpp"
#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-common/error.hpp"

namespace quorvel::vit {

// The dimensions of one model preset at full or small size.
struct Preset {
  std::uint32_t width = 0;
  std::uint32_t hidden = 0;
  std::uint32_t encoder_heads = 0;
  std::uint32_t pooling_heads = 0;
  std::uint32_t default_image_side = 0;
  bool class_token = false;
};

inline constexpr std::uint32_t kPatchSide = 14;
// Values of one patch: 14 × 14 pixels of three channels.
inline constexpr std::uint32_t kPatchValues = kPatchSide * kPatchSide * 3;

Preset preset(Model model, bool small);

// `fused` shares one projection between the query, key and value inputs
// ("--fuse-qkv"). Errors: "--vit-batch must be nonzero", "--vit-layers must
// be nonzero", "ViT image side must be a positive multiple of 14", "ViT
// token count overflow"; graph builder errors pass through unchanged.
std::expected<zur_codegen::graph::ComputeGraph, zur_common::Error> build(const Options& options, bool fused);

}  // namespace quorvel::vit
