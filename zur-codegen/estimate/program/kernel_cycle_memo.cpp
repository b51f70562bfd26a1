/*
 * Prices a kernel run from the shapes it touches and reuses that price for later runs of the same
 * shape. The metadata address picks a list of priced runs, which is scanned from the oldest entry.
 * ShapeSequence lays two runs out as parallel extent lists so that shapes_agree can compare them
 * slot by slot. On a miss, compute_cycles builds the input and output geometries and hands them to
 * the kernel formulas.
 */
#include "zur-codegen/estimate/program/kernel_cycle_memo.hpp"

#include <algorithm>
#include <optional>
#include <span>

#include "zur-codegen/estimate/cycles/geometry.hpp"
#include "zur-codegen/estimate/primitive/kernel_cycles.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::estimate::program {

namespace {

using low::graph::KernelRun;
using low::graph::ShardView;
using mid::layout::ShardExtent;

// The extent lists that decide a run's shape, in order: the first view of
// every operand (none for an operand without views), the run's own extents
// (those it writes), then every output view.
class ShapeSequence {
 public:
  explicit ShapeSequence(const KernelRun& run) : run_(run) {}

  std::size_t size() const { return run_.operands.size() + 2 + run_.extra_outputs.size(); }

  const std::vector<ShardExtent>* at(std::size_t i) const {
    const std::size_t operands = run_.operands.size();
    if (i < operands) {
      const auto& views = run_.operands[i].views;
      return views.empty() ? nullptr : &views.front().extents;
    }
    // Both slots give the output extents, so with 3 operands slots 3 and 4 are the output and slot
    // 5 is the first extra output.
    if (i == operands || i == operands + 1) return &run_.output.extents;
    return &run_.extra_outputs[i - operands - 2].extents;
  }

 private:
  const KernelRun& run_;
};

bool same_widths(const std::vector<ShardExtent>& a, const std::vector<ShardExtent>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Widths are compared, not positions, so shards of equal length at different offsets match.
    if (a[i].physical_length() != b[i].physical_length()) return false;
  }
  return true;
}

// Walks both sequences in step until either ends.
bool shapes_agree(const KernelRun& a, const KernelRun& b) {
  // Equal operand counts make slot i mean the same operand or output in both sequences.
  if (a.operands.size() != b.operands.size()) return false;
  const ShapeSequence left(a);
  const ShapeSequence right(b);
  const std::size_t steps = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < steps; ++i) {
    const auto* x = left.at(i);
    const auto* y = right.at(i);
    if ((x == nullptr) != (y == nullptr)) return false;
    if (x != nullptr && !same_widths(*x, *y)) return false;
  }
  return true;
}

std::uint64_t compute_cycles(const low::graph::KernelRunMetadata& metadata, const KernelRun& run) {
  // Operand i reads its first view in the format the kernel requires of it.
  std::vector<std::optional<cycles::Geometry>> inputs;
  inputs.reserve(run.operands.size());
  for (std::size_t i = 0; i < run.operands.size(); ++i) {
    const auto& views = run.operands[i].views;
    // An empty entry is pushed rather than skipped, so that later inputs keep their operand index.
    if (views.empty() || i >= metadata.requirements.inputs.size()) {
      inputs.emplace_back(std::nullopt);
      continue;
    }
    inputs.emplace_back(cycles::Geometry::of_shard(metadata.requirements.inputs[i].format, views.front().extents));
  }
  const auto output = cycles::Geometry::of_shard(metadata.requirements.output.format, run.output.extents);
  return primitive::kernel_cycles(metadata.kernel, inputs, output);
}

}  // namespace

std::uint64_t KernelCycleMemo::cycles(const KernelRun& run) {
  ZUR_ASSERT(run.metadata != nullptr, "a kernel run without a description");
  auto& priced = memo_[run.metadata.get()];
  for (const auto& [earlier, cost] : priced) {
    if (shapes_agree(*earlier, run)) return cost;
  }
  const std::uint64_t cost = compute_cycles(*run.metadata, run);
  ++computed_;
  // The run's address is stored, not a copy, and later lookups read its extents through it.
  priced.emplace_back(&run, cost);
  return cost;
}

}  // namespace zur_codegen::estimate::program
