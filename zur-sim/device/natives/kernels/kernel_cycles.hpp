// How far a kernel call advances the tile's cycle counter: the closed forms
// the compiler's estimates use, fed with what the kernel itself knows (its
// entry's rows, its defines and its scalar words). A kernel without a form of
// its own costs 10 cycles per output element plus 11.
#pragma once

#include <cstdint>

#include "zur-sim/device/natives/kernels/gemm.hpp"

namespace zur_sim::device::natives::kernels {

std::uint64_t gemm_kernel_cycles(const GemmShape& shape, bool interleaved_weights);

std::uint64_t fallback_kernel_cycles(std::uint64_t output_elements);

}  // namespace zur_sim::device::natives::kernels
