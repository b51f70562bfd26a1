// Random operands for the kernel tests: F16 values drawn from a fixed seed,
// and the host reference's tensors built from them, so a kernel and the
// reference see exactly the same binary32 inputs.
#pragma once

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "quorvel/diagnostic/host_tensor.hpp"
#include "zur-sim/device/natives/kernels/formats.hpp"

namespace zur_sim::device::natives::kernels::testing {

// `count` F16 codes of normally distributed values (mean, deviation).
inline std::vector<std::uint16_t> random_halves(std::size_t count, std::uint32_t seed, float mean = 0.0f,
                                                float deviation = 1.0f) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(mean, deviation);
  std::vector<std::uint16_t> out(count);
  for (auto& v : out) v = f16_from_f32(normal(random));
  return out;
}

inline std::vector<float> widen(const std::vector<std::uint16_t>& halves) {
  std::vector<float> out(halves.size());
  for (std::size_t i = 0; i < halves.size(); ++i) out[i] = f32_from_f16(halves[i]);
  return out;
}

inline quorvel::diagnostic::HostTensor host_tensor(std::vector<std::uint32_t> shape,
                                                   const std::vector<std::uint16_t>& halves) {
  return {std::move(shape), widen(halves)};
}

}  // namespace zur_sim::device::natives::kernels::testing
