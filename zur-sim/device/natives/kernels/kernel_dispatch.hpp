// From a kernel's native entry to the kernel run: GEMM entries run their GEMM
// after following their dispatch and worker routines; worker wrappers follow
// their relocated worklet word to the worklet, whose descriptor's job and
// shape defines select the job; the other assembly kernels run from their own
// descriptor. Each kernel takes its call from the registers, checks its
// memory contract, computes, advances the cycle counter and returns through
// r10, the link of the generated code's compute calls.
#pragma once

#include <cstdint>

#include "zur-sim/device/tile.hpp"

namespace zur_sim::device::natives::kernels {

// Byte offsets of a worker wrapper's body words behind the entry header:
// the frame size setzi, the relocated worklet word and the call of the
// shared worker run routine.
inline constexpr std::uint32_t kWrapperFrameSetzi = 12;
inline constexpr std::uint32_t kWrapperWorkletWord = 16;
inline constexpr std::uint32_t kWrapperRunCall = 20;

// Runs the kernel whose native entry is at `entry`. False when the entry is
// not one of a kernel source, so the caller reports an unknown routine; every
// other failure stops the tile here.
bool run_kernel_entry(Tile& tile, std::uint16_t index, std::uint32_t entry);

}  // namespace zur_sim::device::natives::kernels
