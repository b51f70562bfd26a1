// How far a kernel call advances the tile's cycle counter: the closed forms
// the compiler's estimates use, fed with what the kernel itself knows (its
// entry's rows, its defines and its scalar words). The forms of the other
// families are in the device's cycle costs and beside each family.
#pragma once

#include <cstdint>

#include "zur-sim/device/natives/kernels/gemm.hpp"

namespace zur_sim::device::natives::kernels {

std::uint64_t gemm_kernel_cycles(const GemmShape& shape, bool interleaved_weights);

}  // namespace zur_sim::device::natives::kernels
