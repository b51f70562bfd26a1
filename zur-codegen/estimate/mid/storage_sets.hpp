// Which values of a mid program share one storage (through repeats and
// compute output aliases), and the GEMM padding each shared storage needs: the
// common ground of the per-tile memory analysis and the single-tile region bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/estimate/mid/program_estimate.hpp"
#include "zur-codegen/mid/mid_program.hpp"

namespace zur_codegen::estimate::mid {

struct ExecutedStep;

class StorageSets {
 public:
  StorageSets() = default;

  // Fails when a value id is out of range, a repeat iterates an empty
  // sequence, an output alias names a missing operand or a GEMM lacks one.
  static std::optional<StorageSets> build(const zur_codegen::mid::MidProgram& program,
                                          std::span<const ExecutedStep> steps);

  // The smallest value index of the set holding `value`.
  std::size_t root(std::size_t value) const { return root_[value]; }
  // Every root, in increasing order.
  const std::vector<std::size_t>& roots() const { return roots_; }

  // What a shard of `raw` bytes occupies in the set of `root`: the access
  // tail a GEMM reads past its left operand added and, for a GEMM operand,
  // rounded up to whole banks of its memory class; empty beyond 64 bits.
  std::optional<std::uint64_t> padded_bytes(std::size_t root, std::uint64_t raw, bool interleaved) const;

  // Per root, the last step using the set; `steps.size()` for storage kept to
  // the end: outputs, parameters and values held in more than one copy.
  std::vector<std::size_t> last_uses(const zur_codegen::mid::MidProgram& program, std::span<const ExecutedStep> steps,
                                     const ValueCopies& copies) const;

 private:
  std::vector<std::size_t> root_;
  std::vector<std::size_t> roots_;
  // Per value index, meaningful at roots only.
  std::vector<bool> gemm_;
  std::vector<std::uint64_t> tail_;
};

// How many copies of value `index` are held: 1 unless `copies` says more.
std::uint32_t copies_of(const ValueCopies& copies, std::size_t index);

}  // namespace zur_codegen::estimate::mid
