/*
 * Picks the job for a build descriptor by matching its source stem first and then the defines that
 * select a variant of that source. Assembly kernels and worklets go through separate functions,
 * and only the worklet one attaches a signature, since a worklet's arguments need not follow the
 * register order of the call. Each job holds its own copy of the descriptor, so the shapes can be
 * read from it later.
 */
#include "zur-sim/device/natives/kernels/kernel_job.hpp"

#include <array>

namespace zur_sim::device::natives::kernels {
namespace {

// The argument orders of the worklets' signatures, as the call-form registers
// (r2 the output, r3.. the pointers, then the scalars) they stand for.
const std::vector<std::uint8_t> kAddSignature{3, 4, 2, 5, 6, 7};
// Here the worklet's first argument is the pointer in r3, its second the output in r2 and its
// third the scalar in r4.
const std::vector<std::uint8_t> kCastF32F16Signature{3, 2, 4};
const std::vector<std::uint8_t> kApplySignature{3, 4, 5, 6, 2, 7, 8, 9};
const std::vector<std::uint8_t> kConversionSignature{3, 2, 4, 5, 6, 7, 8, 9};
const std::vector<std::uint8_t> kAttentionSignature{3, 4, 5, 2};
// Worklets whose wrappers take their arguments in the fixed registers.
const std::vector<std::uint8_t> kFixedSignature{2, 3, 4, 5, 6, 7, 8, 9};

// The pointer count leaves out the output in r2, so a call spans 1 + pointers + scalars registers:
// the F16 add has 1 + 2 + 3 = 6, the length of its signature. Assembly kernels leave the signature
// empty.
KernelJob job(KernelFamily family, const BuildDescriptor& shape, std::size_t pointers, std::size_t scalars,
              std::vector<std::uint8_t> signature = {}) {
  return KernelJob{family, shape, pointers, scalars, std::move(signature)};
}

}  // namespace

// The enumerator's value is the index into the table, so a new family must take the same place in
// both lists and the array size must grow with it.
std::string_view family_name(KernelFamily family) {
  constexpr std::array<std::string_view, 19> kNames{
      "gemm",       "gelu_tanh_approx_f16",   "bias_gelu_f16",     "gelu_f8",         "layer_norm_f16",
      "add_layer_norm_f16", "layer_norm_f8",  "layer_norm_moments", "add_layer_norm_moments",
      "layer_norm_apply",   "reduce_sum_f16", "add_f16",           "cast_f32_f16",    "fp8 cast",
      "unpack",     "rearrange",              "flash attention",   "attention softmax", "attention merge"};
  return kNames[static_cast<std::size_t>(family)];
}

std::optional<KernelJob> assembly_job(const BuildDescriptor& d) {
  const std::string_view stem = d.source_stem();
  if (stem == "gelu_f16") {
    // The bias form reads one more pointer and one more scalar than the plain form.
    if (d.defines("GELU_WITH_BIAS")) return job(KernelFamily::BiasGeluF16, d, 2, 2);
    return job(KernelFamily::GeluF16, d, 1, 1);
  }
  if (stem == "gelu_f8") return job(KernelFamily::GeluF8, d, 1, 6);
  if (stem == "reduce_add_f16") return job(KernelFamily::ReduceSumF16, d, 2, 2);
  if (stem == "unpack_transposed_amp_f16") return job(KernelFamily::Unpack, d, 1, 5);
  // These three sources share one family and call shape; afterwards only the descriptor kept in
  // the job tells them apart.
  if (stem == "rearrange_amp_left_f16" || stem == "rearrange_transposed_right_f16" ||
      stem == "rearrange_block_major_f16") {
    return job(KernelFamily::Rearrange, d, 1, 6);
  }
  if (stem == "attention_softmax_f16") return job(KernelFamily::AttentionSoftmax, d, 1, 3);
  if (stem == "attention_merge_f16") {
    // Only the value "1" adds the third pointer; the define set to something else still gives two.
    return job(KernelFamily::AttentionMerge, d, d.define("ATTENTION_MERGE_OUTPUT_F16") == "1" ? 3 : 2, 3);
  }
  return std::nullopt;
}

std::optional<KernelJob> worklet_job(const BuildDescriptor& d) {
  const std::string_view stem = d.source_stem();
  if (stem == "elementwise_f16") {
    if (d.defines("JOB_AddF16")) return job(KernelFamily::AddF16, d, 2, 3, kAddSignature);
    if (!d.defines("JOB_LayerNormF16")) return std::nullopt;
    // This test comes before NORM_FP8, so a descriptor with both defines becomes the residual
    // form.
    if (d.defines("NORM_WITH_ADD")) return job(KernelFamily::AddLayerNormF16, d, 4, 2, kFixedSignature);
    if (d.defines("NORM_FP8")) return job(KernelFamily::LayerNormF8, d, 3, 4, kFixedSignature);
    return job(KernelFamily::LayerNormF16, d, 3, 2, kFixedSignature);
  }
  if (stem == "layer_norm_distributed") {
    if (d.defines("JOB_LayerNormApply")) return job(KernelFamily::LayerNormApply, d, 4, 3, kApplySignature);
    if (!d.defines("JOB_LayerNormMoments")) return std::nullopt;
    // The summing form also stores x + residual through a third pointer.
    if (d.defines("NORM_STORE_SUM")) return job(KernelFamily::AddLayerNormMoments, d, 3, 2, kFixedSignature);
    return job(KernelFamily::LayerNormMoments, d, 1, 2, kFixedSignature);
  }
  if (stem == "cast_f32_f16") return job(KernelFamily::CastF32F16, d, 1, 1, kCastF32F16Signature);
  if (stem == "cast_f8") return job(KernelFamily::CastF8, d, 1, 6, kConversionSignature);
  // Unpack spans 1 + 1 + 5 = 7 registers, one fewer than this shared signature lists, so the
  // argument count must come from the counts and not from the signature's length.
  if (stem == "unpack_amp_f16") return job(KernelFamily::Unpack, d, 1, 5, kConversionSignature);
  if (stem == "rearrange_f16") return job(KernelFamily::Rearrange, d, 1, 6, kConversionSignature);
  if (stem == "flash_attention_online_f16") return job(KernelFamily::FlashAttention, d, 3, 0, kAttentionSignature);
  return std::nullopt;
}

bool is_worker_wrapper_source(const BuildDescriptor& d) {
  const std::string_view stem = d.source_stem();
  // None of these stems is matched by assembly_job, so a wrapper never passes for an assembly
  // kernel.
  return stem == "worker_call" || stem == "cast_f8_call" || stem == "layer_norm_f16" || stem == "layer_norm_moments";
}

}  // namespace zur_sim::device::natives::kernels
