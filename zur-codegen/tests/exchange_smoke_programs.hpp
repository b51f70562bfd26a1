// The gemm-smoke and mlp-smoke programs at 64 and 1,472 tiles, planned with
// the ZUR21 cost model, expanded, lowered and placed at offset 0 on the
// build's usable ranges: the real programs the expansion, placement, exchange
// scheduler, kernel and package end-to-end tests and benchmarks run on. Each
// stage is built once per process and shared.
#pragma once

#include <cstdint>

#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/place/placement.hpp"

namespace baseline_smoke {
struct Workload;
}  // namespace baseline_smoke

namespace zur_codegen::mid {
struct MidProgram;
}  // namespace zur_codegen::mid

namespace exchange_smoke {

struct PlacedProgram {
  zur_codegen::low::LowProgram program;
  zur_codegen::place::Placement placement;
};

enum class Workload { Gemm, Mlp, Attention };

baseline_smoke::Workload smoke_workload(Workload which, std::uint16_t tiles);

// Each stage's result per (workload, tiles) is built on first use and kept
// for the process: the suites that share a process (see the test
// registration) then plan, expand and place the 1,472-tile programs once
// between them.

// Planned with the memoizing ZUR21 cost model; aborts when planning fails,
// since every later check depends on it.
const zur_codegen::mid::MidProgram& planned(Workload which, std::uint16_t tiles);

// Planned, expanded and projected onto tiles, on an arena of
// kLoweringThreads threads whatever the machine (the expansion tests compare
// it with a one-thread run).
inline constexpr int kLoweringThreads = 8;
const zur_codegen::low::LowProgram& lowered(Workload which, std::uint16_t tiles);

// Lowered and placed at offset 0 on the build's usable ranges.
const PlacedProgram& placed(Workload which, std::uint16_t tiles);

// The shared instance for (workload, tiles) with the logical exchanges of
// phase `emptied` dropped; the phase itself stays, so that phase ids and
// work lists still match. For runs that cannot afford that one phase (such
// as gemm-smoke's output-transpose phase 1 at 1,472 tiles). Built on first use.
const PlacedProgram& placed_emptied(Workload which, std::uint16_t tiles, std::uint32_t emptied);

}  // namespace exchange_smoke
