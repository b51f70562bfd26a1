// The cycles of kernel runs, computed once per shared run description and
// operand shape: a run costs what the first earlier run with the same
// description cost when their views agree in count and physical widths
// (starts do not matter). Lives for one program estimate; it keeps
// references to the runs it has priced, which must outlive it.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zur-codegen/low/graph/kernel_run.hpp"

namespace zur_codegen::estimate::program {

class KernelCycleMemo {
 public:
  std::uint64_t cycles(const low::graph::KernelRun& run);

  // How many runs were priced by the kernel formulas rather than the memo.
  std::uint64_t computed() const { return computed_; }

 private:
  // Keyed by the description's address, in insertion order.
  std::unordered_map<const low::graph::KernelRunMetadata*,
                     std::vector<std::pair<const low::graph::KernelRun*, std::uint64_t>>>
      memo_;
  std::uint64_t computed_ = 0;
};

}  // namespace zur_codegen::estimate::program
