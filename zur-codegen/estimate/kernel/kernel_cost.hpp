// Closed-form cycle counts of the hand-written ZUR21 tile kernels, one per
// kernel family. The softmax row-split decision lives here too: the device
// kernel, the kernel build and every estimate take it from this one function.
#pragma once

#include <cstdint>

namespace zur_codegen::estimate::kernel {

// The F16 GeLU kernel over `elements` elements.
std::uint64_t f16_gelu_cycles(std::uint64_t elements);

// The F16 attention softmax over `rows` rows of `key_columns` keys stored
// `padded_key_columns` wide: the cheaper of the whole-row and the split-row
// form once there are 128 keys or more.
std::uint64_t f16_softmax_cycles(std::uint64_t rows, std::uint64_t key_columns, std::uint64_t padded_key_columns);

// Whether the softmax kernel splits its rows: only from 128 keys on, and only
// when strictly cheaper (a tie keeps the rows whole).
bool f16_softmax_split_rows(std::uint64_t rows, std::uint64_t key_columns, std::uint64_t padded_key_columns);

// The F16 GEMM over block-major packed weights, rows dealt to six workers.
std::uint64_t f16_packed_gemm_cycles(std::uint64_t rows, std::uint64_t inner, std::uint64_t output_columns,
                                     bool interleaved_weights);

// The FP8-writing GeLU (`gelu`) or layer norm over `rows` rows of `width`
// elements; `left_operand_order` marks a result in the matrix unit's left order.
std::uint64_t fp8_elementwise_cycles(bool gelu, std::uint64_t rows, std::uint64_t width, bool left_operand_order);

}  // namespace zur_codegen::estimate::kernel
