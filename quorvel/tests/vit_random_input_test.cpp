#include "quorvel/vit/random_input.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel/gaussian.hpp"

namespace {

namespace graph = zur_codegen::graph;
using quorvel::gaussian;
using quorvel::vit::random_input;

constexpr std::uint64_t kVitSeed = 0x5eed'1234'abcdULL;

graph::GraphInput vit_named(std::string name, graph::TensorShape shape) {
  return graph::GraphInput{
      .name = std::move(name), .kind = graph::GraphInputKind::Parameter, .value = {}, .shape = std::move(shape)};
}

TEST(VitRandomInput, NamesOutsideTheEncoderHaveNoValue) {
  for (const char* name : {"other", "vit", "vi", "left", "xvit.encoder.weight", "VIT.position"}) {
    EXPECT_EQ(random_input(vit_named(name, {4, 4}), kVitSeed, 0), std::nullopt) << name;
  }
  EXPECT_NE(random_input(vit_named("vit.", {4, 4}), kVitSeed, 0), std::nullopt);
}

// Each rule as the element it gives for index k, by the scale it applies to gaussian(seed, k).
TEST(VitRandomInput, ScaleOfEachKindOfInput) {
  struct Case {
    std::string name;
    graph::TensorShape shape;
    float scale;  // 0: exactly 1.0 whatever the sample
  };
  const std::vector<Case> cases = {
      {"vit.encoder.attention_norm.scale", {1, 1, 16}, 0.0f},
      {"vit.encoder.layer1.mlp_norm.scale", {1, 1, 16}, 0.0f},
      {"vit.encoder.mlp.up.bias", {1, 1, 16}, 1e-6f},
      {"vit.encoder.mlp.up.weight", {12, 36}, std::sqrt(2.0f / 48.0f)},
      // Fused projections count one matrix of the three or two for the fan-out.
      {"vit.encoder.attention.qkv.weight", {12, 36}, std::sqrt(2.0f / 24.0f)},
      {"vit.map.attention.kv.weight", {12, 36}, std::sqrt(2.0f / 30.0f)},
      {"vit.image.patches", {1, 4, 588}, 0.5f},
      {"vit.", {3}, 0.5f},
  };
  for (const auto& c : cases) {
    for (std::uint64_t k : {0u, 1u, 7u, 40u}) {
      const auto value = random_input(vit_named(c.name, c.shape), kVitSeed, k);
      ASSERT_TRUE(value) << c.name;
      const float expected = c.scale == 0.0f ? 1.0f : gaussian(kVitSeed, k) * c.scale;
      EXPECT_EQ(*value, expected) << c.name << " element " << k;
    }
  }
}

TEST(VitRandomInput, ProbeIsSharedByEveryImage) {
  constexpr std::uint32_t kWidth = 24;
  const auto probe = vit_named("vit.map.probe", {2, 1, kWidth});
  for (std::uint64_t k = 0; k < kWidth; ++k) {
    const auto first = random_input(probe, kVitSeed, k);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, random_input(probe, kVitSeed, k + kWidth)) << k;
    EXPECT_EQ(*first, gaussian(kVitSeed, k) * std::sqrt(1.0f / kWidth)) << k;
  }
  EXPECT_NE(random_input(probe, kVitSeed, 0), random_input(probe, kVitSeed, 1));
}

TEST(VitRandomInput, ClassTokenRowsOfPePatchesAreZero) {
  // Two images of 1 + 4 tokens of 588 values.
  const auto pe = vit_named("vit.pe.image.patches", {2, 5, 588});
  const auto siglip = vit_named("vit.image.patches", {2, 5, 588});
  for (std::uint64_t k : {0u, 1u, 587u, 2940u, 3527u}) {
    EXPECT_EQ(random_input(pe, kVitSeed, k), 0.0f) << k;
    EXPECT_EQ(random_input(siglip, kVitSeed, k), gaussian(kVitSeed, k) * 0.5f) << k;
  }
  for (std::uint64_t k : {588u, 2939u, 3528u, 5879u}) {
    EXPECT_EQ(random_input(pe, kVitSeed, k), gaussian(kVitSeed, k) * 0.5f) << k;
  }
}

// The position scale takes the square root first, the probe's divides first; the two differ in the last bit for
// some widths, and the values must follow each rule exactly.
TEST(VitRandomInput, PositionAndProbeKeepTheirFloatOrder) {
  std::uint32_t width = 2;
  while (1.0f / std::sqrt(static_cast<float>(width)) == std::sqrt(1.0f / static_cast<float>(width))) ++width;
  const float root_first = 1.0f / std::sqrt(static_cast<float>(width));
  const float divide_first = std::sqrt(1.0f / static_cast<float>(width));
  ASSERT_NE(root_first, divide_first);

  const auto position = vit_named("vit.position", {1, 8, width});
  const auto probe = vit_named("vit.map.probe", {1, 1, width});
  bool orders_differ = false;
  for (std::uint64_t k = 0; k < width; ++k) {
    const float sample = gaussian(kVitSeed, k);
    EXPECT_EQ(random_input(position, kVitSeed, k), sample * root_first) << k;
    EXPECT_EQ(random_input(probe, kVitSeed, k), sample * divide_first) << k;
    orders_differ |= sample * root_first != sample * divide_first;
  }
  // Otherwise a swapped order would go unnoticed.
  EXPECT_TRUE(orders_differ) << "width " << width;
}

}  // namespace
