/*
 * Groups the values of a program that occupy the same storage and works out how that storage is
 * padded and how long it is kept. Building runs over the steps twice: the first pass merges values
 * through repeats and output aliases, the second marks the sets that GEMMs use. The marks are
 * stored at set roots, so they can be set only when no merge is left to come. Padding and last
 * uses then read these tables, and last uses must be given the same step list, since the results
 * are positions in it.
 */
#include "zur-codegen/estimate/mid/storage_sets.hpp"

#include <algorithm>
#include <numeric>
#include <utility>
#include <variant>

#include "zur-codegen/estimate/mid/storage_analysis.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::estimate::mid {

namespace {

namespace layout = zur_codegen::mid::layout;
namespace prim = zur_codegen::mid::primitive;
using zur_codegen::mid::MidOperation;
using zur_codegen::mid::MidRepeat;
using zur_codegen::mid::MidValueId;
using u64 = std::uint64_t;

// GEMM operands are allocated in whole banks of their memory class.
constexpr u64 kStandardGemmAlignment = 16'384;
constexpr u64 kInterleavedGemmAlignment = 32'768;

// The access tail a GEMM kernel reads past the end of its left operand.
u64 gemm_tail(const layout::Precision& multiply) {
  // The tail shrinks with the multiply precision; whatever is neither F8F143 nor F16 takes the
  // longest.
  if (std::holds_alternative<layout::Precision::F8F143>(multiply.value)) return 8;
  if (std::holds_alternative<layout::Precision::F16>(multiply.value)) return 16;
  return 32;
}

// Union-find over value indices; a merged set keeps its smallest index as root.
struct Forest {
  std::vector<std::size_t> parent;

  // Each hop links a node to its grandparent, so chains get shorter as they are searched.
  std::size_t find(std::size_t v) {
    while (parent[v] != v) {
      parent[v] = parent[parent[v]];
      v = parent[v];
    }
    return v;
  }

  // Linking the larger root under the smaller keeps every parent at or below its child. Merging 5
  // with 2 and then 2 with 1 leaves 1 as the root of all three.
  void merge(std::size_t a, std::size_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (b < a) std::swap(a, b);
    parent[b] = a;
  }
};

}  // namespace

std::optional<StorageSets> StorageSets::build(const zur_codegen::mid::MidProgram& program,
                                              std::span<const ExecutedStep> steps) {
  const std::size_t count = program.values.size();
  const auto all_valid = [&](const std::vector<MidValueId>& ids) {
    return std::ranges::all_of(ids, [&](MidValueId id) { return id.index < count; });
  };
  // Ids are checked before they are used, because the forest and the tables below are indexed by
  // them directly.
  if (!std::ranges::all_of(program.inputs, [&](const auto& input) { return input.value.index < count; })) {
    return std::nullopt;
  }
  if (!all_valid(program.outputs)) return std::nullopt;

  Forest forest;
  forest.parent.resize(count);
  std::iota(forest.parent.begin(), forest.parent.end(), std::size_t{0});
  for (const ExecutedStep& step : steps) {
    const MidOperation& operation = *step.operation;
    if (!all_valid(operation.inputs) || !all_valid(operation.results)) return std::nullopt;
    if (const auto* repeat = std::get_if<MidRepeat>(&operation.kind.value)) {
      const std::vector<MidValueId>& arguments = repeat->body.arguments;
      if (!all_valid(arguments)) return std::nullopt;
      for (const auto& iterated : repeat->iterated_inputs) {
        if (iterated.empty() || !all_valid(iterated)) return std::nullopt;
      }
      // The first n arguments pair up with the inputs and results by position; later ones stand
      // for iterated sequences. Inputs 4, 7 with arguments 10, 11, 12 and results 20, 21 give the
      // sets 4, 10, 20 and 7, 11, 21, while 12 joins the first sequence. The minimums below keep
      // uneven lists in range.
      const std::size_t n = operation.inputs.size();
      for (std::size_t i = 0; i < std::min(n, arguments.size()); ++i) {
        forest.merge(operation.inputs[i].index, arguments[i].index);
      }
      for (std::size_t i = 0; i < std::min(n, operation.results.size()); ++i) {
        forest.merge(operation.inputs[i].index, operation.results[i].index);
      }
      const std::size_t iterated_arguments = arguments.size() > n ? arguments.size() - n : 0;
      for (std::size_t i = 0; i < std::min(repeat->iterated_inputs.size(), iterated_arguments); ++i) {
        // Only the front of a sequence is merged with the argument; this loop leaves its other
        // values in their own sets. The front exists because empty sequences were refused above.
        forest.merge(repeat->iterated_inputs[i].front().index, arguments[n + i].index);
      }
    } else if (const auto* compute = compute_of(operation)) {
      for (const auto& [result, input] : compute->output_aliases) {
        if (result >= operation.results.size() || input >= operation.inputs.size()) return std::nullopt;
        forest.merge(operation.results[result].index, operation.inputs[input].index);
      }
    }
  }

  StorageSets sets;
  sets.root_.resize(count);
  // Walking upwards leaves the roots in increasing order.
  for (std::size_t v = 0; v < count; ++v) {
    sets.root_[v] = forest.find(v);
    if (sets.root_[v] == v) sets.roots_.push_back(v);
  }

  sets.gemm_.assign(count, false);
  sets.tail_.assign(count, 0);
  for (const ExecutedStep& step : steps) {
    const auto* compute = compute_of(*step.operation);
    if (compute == nullptr) continue;
    const auto* gemm = std::get_if<zur_codegen::mid::op::TileKernelSpec::Gemm>(&compute->kernel.value);
    if (gemm == nullptr) continue;
    if (step.operation->inputs.empty() || step.operation->results.empty()) return std::nullopt;
    const std::size_t left = sets.root(step.operation->inputs[0].index);
    sets.gemm_[left] = true;
    sets.gemm_[sets.root(step.operation->results[0].index)] = true;
    sets.tail_[left] = gemm_tail(gemm->multiply);
  }
  return sets;
}

std::optional<u64> StorageSets::padded_bytes(std::size_t root, u64 raw, bool interleaved) const {
  // The tail is added before rounding, so it can cost a whole bank: 16,380 raw bytes and a tail of
  // 16 make 16,396, which becomes 32,768 in standard memory. Sets without a GEMM mark have no tail
  // and keep their raw size.
  const auto padded = zur_common::checked_add(raw, tail_[root]);
  if (!padded || !gemm_[root]) return padded;
  const u64 bank = interleaved ? kInterleavedGemmAlignment : kStandardGemmAlignment;
  const u64 rest = *padded % bank;
  if (rest == 0) return padded;
  return zur_common::checked_add(*padded, bank - rest);
}

std::vector<std::size_t> StorageSets::last_uses(const zur_codegen::mid::MidProgram& program,
                                                std::span<const ExecutedStep> steps,
                                                const ValueCopies& copies) const {
  // One past the last step index, so releasing after any step leaves such storage live.
  const std::size_t never = steps.size();
  std::vector<std::size_t> last_use(root_.size(), 0);
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const MidOperation& operation = *steps[k].operation;
    for (MidValueId id : operation.read_values()) last_use[root(id.index)] = k;
    // Producing counts as a use, so a result nobody reads still lives through its own step. Steps
    // are visited in order, and plain assignment leaves the latest.
    for (MidValueId id : operation.results) last_use[root(id.index)] = k;
  }
  // These overrides must follow the loop, which would otherwise replace them with a step index.
  for (MidValueId id : program.outputs) last_use[root(id.index)] = never;
  for (const auto& input : program.inputs) {
    if (input.kind == graph::GraphInputKind::Parameter) last_use[root(input.value.index)] = never;
  }
  for (const auto& [id, count] : copies) {
    // Building the sets does not check the ids in this map, hence the range test.
    if (count > 1 && id.index < root_.size()) last_use[root(id.index)] = never;
  }
  return last_use;
}

std::uint32_t copies_of(const ValueCopies& copies, std::size_t index) {
  const auto entry = copies.find(MidValueId{static_cast<std::uint32_t>(index)});
  return entry == copies.end() ? 1 : entry->second;
}

}  // namespace zur_codegen::estimate::mid
