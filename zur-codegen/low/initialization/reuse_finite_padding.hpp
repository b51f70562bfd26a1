// Deletes the padding clears of GEMM left operands along the reduction axis
// when the right operand holds only parameter data present in SRAM from load
// time: the right operand's padding is then zero and the left operand's
// padding, whatever finite bytes load time left there, multiplies zeros. A
// program that deletes any marks itself as relying on load-time SRAM
// contents. Only all-F16 programs without attention softmax or merge kernels
// are considered.
#pragma once

#include "zur-codegen/low/low_program.hpp"

namespace zur_codegen::low::initialization {

// Changes only the tiles' work lists, the repeat runs' bodies and
// `load_time_initialization`; logs the number of deleted clears ("removed")
// at info level, unless the program is not considered at all.
void reuse_finite_padding(LowProgram& program);

}  // namespace zur_codegen::low::initialization
