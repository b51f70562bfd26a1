// What a GEMM kernel entry computes, read from the entry itself: its mode and
// row count from which of the four entry-name defines names it, the inner
// block, output columns and output group from its compilation's defines. An
// F16 or F8 entry calls the shared dispatch and worker routines; both are
// followed and their descriptors must agree with the entry's on the defines
// they share, so an object compiled (or patched) against another family stops
// the tile instead of computing something else.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "zur-sim/device/natives/kernels/build_descriptor.hpp"
#include "zur-sim/device/natives/kernels/gemm.hpp"

namespace zur_sim::device::natives::kernels {

// Byte offsets of an F16/F8 entry's call words to its dispatch and worker
// routines, behind the three header words.
inline constexpr std::uint32_t kGemmDispatchCall = 12;
inline constexpr std::uint32_t kGemmWorkerCall = 16;

struct GemmEntry {
  GemmShape shape;  // `fp8_scale` is a run-time argument: left 0 here
  bool interleaved_weights = false;
};

bool is_gemm_source(const BuildDescriptor& descriptor);

// The entry's GEMM, or the text of the first disagreement.
std::expected<GemmEntry, std::string> resolve_gemm_entry(const TileMemory& memory, const NativeEntry& entry);

}  // namespace zur_sim::device::natives::kernels
