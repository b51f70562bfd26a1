// Which kernel a native entry runs, read from build descriptors alone: the
// kernel's own source for assembly kernels, the worklet's source and job
// defines behind a worker wrapper. A job carries the descriptor whose defines
// give its shapes and the shape of its call (pointer and scalar counts, and
// for worklets the argument order of the worklet's signature).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zur-sim/device/natives/kernels/build_descriptor.hpp"

namespace zur_sim::device::natives::kernels {

enum class KernelFamily : std::uint8_t {
  Gemm,
  GeluF16,
  BiasGeluF16,
  GeluF8,
  LayerNormF16,
  AddLayerNormF16,
  LayerNormF8,
  LayerNormMoments,
  AddLayerNormMoments,
  LayerNormApply,
  ReduceSumF16,
  AddF16,
  CastF32F16,
  CastF8,
  Unpack,
  Rearrange,
  FlashAttention,
  AttentionSoftmax,
  AttentionMerge,
};

std::string_view family_name(KernelFamily family);

struct KernelJob {
  KernelFamily family = KernelFamily::Gemm;
  // The descriptor whose defines give the job's shapes: the worklet's behind
  // a wrapper, the kernel's own otherwise.
  BuildDescriptor shape;
  std::size_t pointers = 0;
  std::size_t scalars = 0;
  // Worklets only: the call-form register each worklet argument stands for.
  std::vector<std::uint8_t> signature;
};

// The job of an assembly kernel from its own descriptor; nullopt for a
// source that is not such a kernel (GEMM entries and worker wrappers have
// their own ways in).
std::optional<KernelJob> assembly_job(const BuildDescriptor& kernel);

// The job of a worklet from its descriptor; nullopt for an unknown worklet.
std::optional<KernelJob> worklet_job(const BuildDescriptor& worklet);

// Whether the source is a worker wrapper's (its body names a worklet).
bool is_worker_wrapper_source(const BuildDescriptor& descriptor);

}  // namespace zur_sim::device::natives::kernels
