// The one source of random test data of the numerical runs: a deterministic
// standard-normal sample for a (seed, index) pair. Element k of a tensor
// seeded s is gaussian(s, k) in every run and on every machine, so the host
// reference and the device see the same inputs without storing them.
#pragma once

#include <cstdint>

namespace quorvel {

// One Ziggurat draw (256 layers) driven by a SplitMix64 generator whose state
// starts at seed XOR index: pure and reentrant.
float gaussian(std::uint64_t seed, std::uint64_t index);

// The same draw before its narrowing to single precision, with whether the
// tail branch produced it (the only branch that yields magnitudes beyond the
// base layer's edge R).
struct GaussianDraw {
  double value = 0.0;
  bool tail = false;
};
GaussianDraw gaussian_draw(std::uint64_t seed, std::uint64_t index);

// The right edge of the base layer, R: samples beyond ±R come from the tail.
inline constexpr double kGaussianTailStart = 3.654152885361009;

// Entry i of the 257 layer edges X (X[0] = V / f(R), X[1] = R, X[256] = 0).
double gaussian_layer_edge(std::uint32_t i);

}  // namespace quorvel
