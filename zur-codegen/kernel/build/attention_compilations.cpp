// The attention step of the build plan, the only one that can fail: the
// flash-attention worklet per shape behind a worker wrapper, then the
// softmax and merge assembly kernels per block shape. Softmax and merge
// parameter sets whose names coincide (tail blocks of different key counts)
// share one compilation; the key count reaches the kernel as an argument word.
#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "zur-codegen/kernel/build/plan_steps.hpp"

namespace zur_codegen::kernel::build {
namespace {

namespace layout = mid::layout;
using low::call::KernelAbiError;
using specialization::KernelSpecialization;
using Added = std::expected<void, KernelAbiError>;

constexpr std::uint8_t kAttentionRegisters[] = {3, 4, 5, 2};

// The shortest decimal that reads back to exactly `value` as a 32-bit float,
// positional (never an exponent): the preprocessor reads no exponents.
std::string positional_float(float value) {
  char text[128];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  return ec == std::errc{} ? std::string(text, end) : fmt::format("{:f}", value);
}

void add_flash_attention(KernelBuildPlan& plan, const low::call::AttentionKernelShape& shape) {
  const std::uint32_t scale_bits = std::bit_cast<std::uint32_t>(shape.scale);
  const std::string text = fmt::format("m{}_q{}_k{}_d{}_v{}_{:08x}", shape.batch, shape.query_rows, shape.key_rows,
                                       shape.head_dimension, shape.value_dimension, scale_bits);
  const std::string symbol = fmt::format("flash_attention_online_f16_{}", text);
  const std::string job = fmt::format("FlashAttentionOnlineF16_{}", text);
  KernelBuildPlan::add_job(plan.compilations, "flash_attention_online_f16", symbol, job,
                           {fmt::format("-DATTENTION_MATRICES={}", shape.batch),
                            fmt::format("-DATTENTION_QUERY_ROWS={}", shape.query_rows),
                            fmt::format("-DATTENTION_KEY_ROWS={}", shape.key_rows),
                            fmt::format("-DATTENTION_QUERY_DIMENSION={}", shape.head_dimension),
                            fmt::format("-DATTENTION_VALUE_DIMENSION={}", shape.value_dimension),
                            fmt::format("-DATTENTION_SCALE={}", positional_float(shape.scale)),
                            fmt::format("-DATTENTION_JOB_NAME={}", job)},
                           kAttentionRegisters);
  plan.symbols[KernelSpecialization{KernelSpecialization::FlashAttention{shape}}] = symbol;
}

// 1 / sqrt(d), every step in 32-bit float arithmetic as the kernel computes it.
std::uint32_t softmax_scale_bits(std::uint32_t head_dimension) {
  const float root = std::sqrt(static_cast<float>(head_dimension));
  return std::bit_cast<std::uint32_t>(1.0f / root);
}

// A compilation exporting `symbol` alone.
KernelCompilation assembly_kernel(std::string name, std::string_view stem, std::vector<std::string> defines,
                                  const std::string& symbol) {
  return KernelCompilation{std::move(name), std::move(defines), {symbol}, assembly_source(stem)};
}

KernelCompilation softmax(const KernelSpecialization::AttentionSoftmax& s) {
  const bool full = s.key_columns == s.padded_key_columns;
  std::string name = fmt::format("attention_softmax_d{}_p{}_{}", s.head_dimension, s.padded_key_columns,
                                 full ? "full" : "tail");
  const std::string symbol = fmt::format("{}_f16", name);
  return assembly_kernel(std::move(name), "attention_softmax_f16",
                         {fmt::format("-DATTENTION_HEAD_DIMENSION={}", s.head_dimension),
                          fmt::format("-DATTENTION_FULL_BLOCK={}", full ? 1 : 0),
                          fmt::format("-DATTENTION_KEY_BLOCK_COLUMNS={}", s.padded_key_columns),
                          fmt::format("-DATTENTION_SCALE_BITS=0x{:08x}", softmax_scale_bits(s.head_dimension)),
                          fmt::format("-DATTENTION_SOFTMAX_SYMBOL={}", symbol)},
                         symbol);
}

std::expected<KernelCompilation, KernelAbiError> merge(const KernelSpecialization::AttentionMerge& m) {
  // The merge writes F16 or F32; no device kernel writes FP8.
  if (std::holds_alternative<layout::Precision::F8F143>(m.output.value)) {
    return std::unexpected(KernelAbiError{KernelAbiError::RequirementMismatch{}});
  }
  const bool f16 = std::holds_alternative<layout::Precision::F16>(m.output.value);
  std::string name = fmt::format("attention_merge_v{}_p{}_k{}_{}", m.value_dimension, m.padded_value_dimension,
                                 m.key_block_columns, f16 ? "out16" : "out32");
  const std::string symbol = fmt::format("{}_f16", name);
  return assembly_kernel(std::move(name), "attention_merge_f16",
                         {fmt::format("-DATTENTION_VALUE_DIMENSION={}", m.value_dimension),
                          fmt::format("-DATTENTION_PADDED_VALUE_DIMENSION={}", m.padded_value_dimension),
                          fmt::format("-DATTENTION_KEY_BLOCK_COLUMNS={}", m.key_block_columns),
                          fmt::format("-DATTENTION_MERGE_SYMBOL={}", symbol),
                          fmt::format("-DATTENTION_MERGE_OUTPUT_F16={}", f16 ? 1 : 0)},
                         symbol);
}

// The compilation of a softmax or merge block, exporting its one symbol.
std::expected<KernelCompilation, KernelAbiError> block_kernel(const KernelSpecialization& specialization) {
  if (const auto* s = std::get_if<KernelSpecialization::AttentionSoftmax>(&specialization.value)) return softmax(*s);
  if (const auto* m = std::get_if<KernelSpecialization::AttentionMerge>(&specialization.value)) return merge(*m);
  return std::unexpected(KernelAbiError{KernelAbiError::RequirementMismatch{}});
}

}  // namespace

Added add_attention(KernelBuildPlan& plan, const specialization::KernelInventory& inventory) {
  for (const auto& shape : inventory.attention) add_flash_attention(plan, shape);
  std::set<std::string> compiled;
  for (const KernelSpecialization& specialization : inventory.attention_kernels) {
    auto compilation = block_kernel(specialization);
    if (!compilation) return std::unexpected(compilation.error());
    const std::string& symbol = compilation->symbols.front();
    plan.symbols[specialization] = symbol;
    if (compiled.insert(symbol).second) plan.compilations.push_back(std::move(*compilation));
  }
  return {};
}

}  // namespace zur_codegen::kernel::build
