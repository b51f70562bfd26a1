// The options of the ViT encoder workload, gathered in one record that the
// command line embeds whole: which model preset, how many images and layers,
// the small variant and an optional image side.
#pragma once

#include <cstdint>
#include <optional>

namespace quorvel::vit {

enum class Model : std::uint8_t { SiglipSo400m, PeCoreL14Capacity };

struct Options {
  Model vit_model = Model::SiglipSo400m;
  std::uint32_t vit_batch = 1;
  std::uint32_t vit_layers = 1;
  bool vit_small = false;
  std::optional<std::uint32_t> vit_image_size;
};

}  // namespace quorvel::vit
