// The bodies the stand-in compiler emits for kernel entries and for the
// routines they reach (the shared GEMM dispatch and worker routines, the
// worklets and the worker support), told apart by each entry's build
// descriptor, so that the device checks every word a kernel call stands for.
#pragma once

#include <optional>
#include <string_view>

#include "zur-sim/device/native_code.hpp"
#include "zur-sim/device/natives/kernels/build_descriptor.hpp"

namespace zur_sim::device::natives::kernels {

// The body of `entry` (a kernel entry or a routine one reaches), or nullopt
// when its descriptor names no source of ours that defines it.
std::optional<NativeCode> kernel_body(const NativeEntry& entry);

// `kernel_body` of the native entry at `entry`, which must be named `name`.
std::optional<NativeCode> kernel_body_at(const TileMemory& memory, std::uint32_t entry, std::string_view name);

}  // namespace zur_sim::device::natives::kernels
