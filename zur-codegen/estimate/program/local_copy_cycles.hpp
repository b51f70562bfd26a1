// The cycles of one on-tile copy: a contiguous block moves 8 bytes a cycle;
// strided rows go six at a time, each row 8 bytes a cycle plus 5, whatever
// the strides; either way plus 288 to start the copy.
#pragma once

#include <cstdint>

#include "zur-codegen/low/copy/copy_operation.hpp"
#include "zur-codegen/low/graph/ids.hpp"

namespace zur_codegen::estimate::program {

// Exact: 32-bit fields cannot overflow the formulas.
std::uint64_t local_copy_cycles(const low::copy::CopyOperation<low::graph::BlockValueId>& copy);

}  // namespace zur_codegen::estimate::program
