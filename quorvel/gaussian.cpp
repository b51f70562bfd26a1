#include "quorvel/gaussian.hpp"

#include <array>
#include <bit>
#include <cmath>

#include "zur-common/error.hpp"

namespace quorvel {
namespace {

constexpr double kLayerArea = 0.00492867323399;  // V: the area of every layer

double normal_density(double x) { return std::exp(-x * x / 2.0); }

// The layer edges X and their densities F, computed once by the recurrence
// rather than stored, so the two can never disagree with the rule.
struct ZigguratTables {
  std::array<double, 257> x{};
  std::array<double, 257> f{};
};

ZigguratTables make_tables() {
  ZigguratTables t;
  t.x[0] = kLayerArea / normal_density(kGaussianTailStart);
  t.x[1] = kGaussianTailStart;
  for (std::size_t i = 1; i <= 254; ++i) {
    t.x[i + 1] = std::sqrt(-2.0 * std::log(kLayerArea / t.x[i] + normal_density(t.x[i])));
  }
  t.x[256] = 0.0;
  for (std::size_t i = 0; i < t.x.size(); ++i) t.f[i] = normal_density(t.x[i]);
  return t;
}

const ZigguratTables& tables() {
  static const ZigguratTables built = make_tables();
  return built;
}

// SplitMix64: every draw advances the state by the golden-ratio increment.
struct SplitMix64 {
  std::uint64_t state;
  std::uint64_t next() {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// A uniform double in the open interval (0, 1] built from the draw's top 52 bits.
double open_uniform(std::uint64_t draw) {
  return std::bit_cast<double>((draw >> 12) | 0x3FF0000000000000ull) - 0.9999999999999999;
}

}  // namespace

double gaussian_layer_edge(std::uint32_t i) {
  ZUR_ASSERT(i < 257, "a Ziggurat layer edge index is at most 256");
  return tables().x[i];
}

GaussianDraw gaussian_draw(std::uint64_t seed, std::uint64_t index) {
  const ZigguratTables& t = tables();
  SplitMix64 rng{seed ^ index};
  for (;;) {
    const std::uint64_t b = rng.next();
    const std::size_t i = b & 0xFF;
    const double u = std::bit_cast<double>((b >> 12) | 0x4000000000000000ull) - 3.0;  // in [-1, 1)
    const double x = u * t.x[i];
    if (std::fabs(x) < t.x[i + 1]) return {x, false};
    if (i == 0) {
      double tail_x = 0.0;
      double tail_y = 0.0;
      do {
        tail_x = std::log(open_uniform(rng.next())) / kGaussianTailStart;
        tail_y = std::log(open_uniform(rng.next()));
      } while (tail_x * tail_x > -2.0 * tail_y);
      return {u < 0.0 ? tail_x - kGaussianTailStart : kGaussianTailStart - tail_x, true};
    }
    const double w = static_cast<double>(rng.next() >> 11) * 0x1p-53;
    if (t.f[i + 1] + (t.f[i] - t.f[i + 1]) * w < normal_density(x)) return {x, false};
  }
}

float gaussian(std::uint64_t seed, std::uint64_t index) {
  return static_cast<float>(gaussian_draw(seed, index).value);
}

}  // namespace quorvel
