// Which runtime routines the runtime link must keep for a program: the fixed
// ones its kind of work needs, then every routine some tile's work calls.
// Routines nobody calls are left out of the image, so the code a package
// carries follows what its program does.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "zur-codegen/low/low_program.hpp"

namespace zur_codegen::package {

namespace runtime_retained_symbols {

// Inserts the routines `work` calls: the copy routine of every on-tile copy
// that calls one and "fill_zero_u64" for every `FillZero` kernel run,
// descending into repeat bodies. Exchanges, other kernels and checkpoints add
// nothing.
void collect(const low::LowProgram& program, const low::TileWorkList& work, std::set<std::string>& names);

}  // namespace runtime_retained_symbols

// In link order: "tarnwick_static_complete"; with any exchange phase the
// worker barrier and row patch routines, and with a repeat run as well the
// two repeat-patch routines; the cycle sampler when profiling; with a
// program input or output the host-run and repeat-call routines; then the
// names collected over every tile's work, ascending, each once.
std::vector<std::string> retained_runtime_routines(const low::LowProgram& program, bool profiling);

}  // namespace zur_codegen::package
