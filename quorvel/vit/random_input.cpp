#include "quorvel/vit/random_input.hpp"

#include <cmath>
#include <string_view>

#include "quorvel/gaussian.hpp"

namespace quorvel::vit {

namespace {

// The fused projections hold three or two matrices side by side; each
// counts on its own for the fan-out.
std::uint32_t vit_fan_out(std::string_view name, std::uint32_t last) {
  if (name.ends_with(".qkv.weight")) return last / 3;
  if (name.ends_with(".kv.weight")) return last / 2;
  return last;
}

}  // namespace

std::optional<float> random_input(const zur_codegen::graph::GraphInput& input, std::uint64_t seed,
                                  std::uint64_t index) {
  const std::string_view name = input.name;
  if (name.size() < 4 || !name.starts_with("vit.")) return std::nullopt;
  const auto& dims = input.shape.dims;
  const std::uint32_t last = dims.empty() ? 1 : dims.back();

  if (name == "vit.pe.image.patches" && dims.size() == 3) {
    // Row 0 of every image is the class token's slot and stays empty.
    const std::uint64_t image = std::uint64_t{dims[1]} * dims[2];
    if (image != 0 && index % image < dims[2]) return 0.0f;
  }
  // The float operations keep this order: the results are compared bit for bit.
  if (name.ends_with(".scale")) return 1.0f;
  if (name.ends_with(".bias")) return gaussian(seed, index) * 1e-6f;
  if (name == "vit.position") return gaussian(seed, index) * (1.0f / std::sqrt(static_cast<float>(last)));
  if (name.ends_with(".weight")) {
    const std::uint64_t rows = dims.empty() ? 1 : dims.front();
    const auto fans = static_cast<float>(rows + vit_fan_out(name, last));
    return gaussian(seed, index) * std::sqrt(2.0f / fans);
  }
  if (name == "vit.map.probe") {
    // Every image of the batch gets the same probe.
    return gaussian(seed, index % last) * std::sqrt(1.0f / static_cast<float>(last));
  }
  return gaussian(seed, index) * 0.5f;
}

}  // namespace quorvel::vit
