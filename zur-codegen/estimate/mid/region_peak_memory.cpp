#include "zur-codegen/estimate/mid/region_peak_memory.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <variant>
#include <vector>

#include "zur-codegen/estimate/mid/analyze.hpp"
#include "zur-codegen/estimate/mid/operation_cost.hpp"
#include "zur-codegen/estimate/mid/storage_analysis.hpp"
#include "zur-codegen/mid/lowering/tile_memory_limits.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::estimate::mid {

namespace {

namespace layout = zur_codegen::mid::layout;
namespace prim = zur_codegen::mid::primitive;
using zur_codegen::mid::MidOperation;
using zur_codegen::mid::MidProgram;
using zur_codegen::mid::MidRepeat;
using zur_codegen::mid::MidValueId;
using zur_codegen::mid::OperatorOperation;
using zur_common::saturating_add;
using u64 = std::uint64_t;

constexpr u64 kUnknown = std::numeric_limits<u64>::max();
constexpr memory::MemoryPeaks kFailure{
    .standard = kUnknown, .interleaved = kUnknown, .total = kUnknown, .exchange_rows = 0, .maximum_standard_allocation = 0};

// GEMM operands take whole banks of their memory class, and their left
// operand a tail the kernel reads past its end; as in the full analysis.
constexpr u64 kStandardGemmAlignment = 16'384;
constexpr u64 kInterleavedGemmAlignment = 32'768;

u64 gemm_tail(const layout::Precision& multiply) {
  if (std::holds_alternative<layout::Precision::F8F143>(multiply.value)) return 8;
  if (std::holds_alternative<layout::Precision::F16>(multiply.value)) return 16;
  return 32;
}

const prim::Primitive::Compute* compute_of(const MidOperation& operation) {
  const auto* step = std::get_if<prim::Primitive>(&operation.kind.value);
  return step == nullptr ? nullptr : std::get_if<prim::Primitive::Compute>(&step->value);
}

// The storage accounting of the full analysis on one notional tile holding
// every value's largest shard: never below the figure of any real tile.
class SingleTileBound {
 public:
  SingleTileBound(const MidProgram& program, const ValueCopies& copies)
      : program_(program), copies_(copies), count_(program.values.size()) {}

  std::optional<memory::MemoryPeaks> run() {
    steps_ = flatten(program_.operations);
    if (!storage_sets()) return std::nullopt;
    if (steps_.empty()) return memory::MemoryPeaks{};
    if (!value_bytes()) return std::nullopt;
    start();
    for (std::size_t k = 0; k < steps_.size(); ++k) {
      if (!step(k)) return std::nullopt;
      for (std::size_t root : roots_) {
        if (last_use_[root] <= k) live_[root] = false;
      }
    }
    return peaks_;
  }

 private:
  bool valid(MidValueId id) const { return id.index < count_; }

  std::size_t find(std::size_t v) {
    while (parent_[v] != v) {
      parent_[v] = parent_[parent_[v]];
      v = parent_[v];
    }
    return v;
  }

  void merge(std::size_t a, std::size_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (b < a) std::swap(a, b);
    parent_[b] = a;
  }

  bool storage_sets() {
    const auto all_valid = [&](const std::vector<MidValueId>& ids) {
      return std::ranges::all_of(ids, [&](MidValueId id) { return valid(id); });
    };
    if (!std::ranges::all_of(program_.inputs, [&](const auto& input) { return valid(input.value); })) return false;
    if (!all_valid(program_.outputs)) return false;
    parent_.resize(count_);
    std::iota(parent_.begin(), parent_.end(), std::size_t{0});
    for (const ExecutedStep& executed : steps_) {
      const MidOperation& operation = *executed.operation;
      if (!all_valid(operation.inputs) || !all_valid(operation.results)) return false;
      if (const auto* repeat = std::get_if<MidRepeat>(&operation.kind.value)) {
        const std::vector<MidValueId>& arguments = repeat->body.arguments;
        if (!all_valid(arguments)) return false;
        for (const auto& iterated : repeat->iterated_inputs) {
          if (iterated.empty() || !all_valid(iterated)) return false;
        }
        const std::size_t n = operation.inputs.size();
        for (std::size_t i = 0; i < std::min(n, arguments.size()); ++i) merge(operation.inputs[i].index, arguments[i].index);
        for (std::size_t i = 0; i < std::min(n, operation.results.size()); ++i) {
          merge(operation.inputs[i].index, operation.results[i].index);
        }
        const std::size_t iterated_arguments = arguments.size() > n ? arguments.size() - n : 0;
        for (std::size_t i = 0; i < std::min(repeat->iterated_inputs.size(), iterated_arguments); ++i) {
          merge(repeat->iterated_inputs[i].front().index, arguments[n + i].index);
        }
      } else if (const auto* compute = compute_of(operation)) {
        for (const auto& [result, input] : compute->output_aliases) {
          if (result >= operation.results.size() || input >= operation.inputs.size()) return false;
          merge(operation.results[result].index, operation.inputs[input].index);
        }
      }
    }

    gemm_.assign(count_, false);
    tail_.assign(count_, 0);
    for (const ExecutedStep& executed : steps_) {
      const auto* compute = compute_of(*executed.operation);
      if (compute == nullptr) continue;
      const auto* gemm = std::get_if<zur_codegen::mid::op::TileKernelSpec::Gemm>(&compute->kernel.value);
      if (gemm == nullptr) continue;
      if (executed.operation->inputs.empty() || executed.operation->results.empty()) return false;
      const std::size_t left = find(executed.operation->inputs[0].index);
      gemm_[left] = true;
      gemm_[find(executed.operation->results[0].index)] = true;
      tail_[left] = gemm_tail(gemm->multiply);
    }
    return true;
  }

  bool value_bytes() {
    interleaved_.assign(count_, false);
    largest_.assign(count_, 0);
    for (std::size_t index = 0; index < count_; ++index) {
      const layout::TensorType& type = program_.values[index].tensor_type;
      const std::size_t root = find(index);
      const auto resolved = type.format.layout.resolve(type.shape);
      if (!resolved) return false;
      const std::uint16_t layout_tiles = type.format.layout.tiling.tile_count;
      if (program_.tile_count == 0 || layout_tiles > program_.tile_count) return false;
      const bool interleaved = type.format.layout.memory_class == layout::MemoryClass::Zur21Interleaved;
      const auto raw = zur_common::checked_mul<u64>(resolved->maximum_tile_elements(), type.format.precision.element_size());
      if (!raw) return false;
      if (*raw != 0) {
        auto aligned = zur_common::checked_add(*raw, tail_[root]);
        if (aligned && gemm_[root]) {
          const u64 bank = interleaved ? kInterleavedGemmAlignment : kStandardGemmAlignment;
          const u64 rest = *aligned % bank;
          if (rest != 0) aligned = zur_common::checked_add(*aligned, bank - rest);
        }
        if (!aligned) return false;
        const auto entry = copies_.find(MidValueId{static_cast<std::uint32_t>(index)});
        const u64 copies = entry == copies_.end() ? 1 : entry->second;
        const auto counted = zur_common::checked_mul(*aligned, copies);
        if (!counted) return false;
        largest_[root] = std::max(largest_[root], *counted);
      }
      interleaved_[root] = interleaved;
    }
    return true;
  }

  void start() {
    const std::size_t never = steps_.size();
    last_use_.assign(count_, 0);
    for (std::size_t k = 0; k < steps_.size(); ++k) {
      const MidOperation& operation = *steps_[k].operation;
      for (MidValueId id : operation.read_values()) last_use_[find(id.index)] = k;
      for (MidValueId id : operation.results) last_use_[find(id.index)] = k;
    }
    for (MidValueId id : program_.outputs) last_use_[find(id.index)] = never;
    for (const auto& input : program_.inputs) {
      if (input.kind == graph::GraphInputKind::Parameter) last_use_[find(input.value.index)] = never;
    }
    for (const auto& [id, count] : copies_) {
      if (count > 1 && valid(id)) last_use_[find(id.index)] = never;
    }
    live_.assign(count_, false);
    was_live_.assign(count_, false);
    for (const auto& input : program_.inputs) live_[find(input.value.index)] = true;
    for (std::size_t v = 0; v < count_; ++v) {
      if (find(v) == v) roots_.push_back(v);
    }
  }

  bool step(std::size_t k) {
    const MidOperation& operation = *steps_[k].operation;
    for (MidValueId id : operation.inputs) live_[find(id.index)] = true;
    for (MidValueId id : operation.results) live_[find(id.index)] = true;
    const auto cost = operation_cost(operation, program_.values);
    if (!cost) return false;
    peaks_.exchange_rows = saturating_add(peaks_.exchange_rows, cost->exchange_rows);

    u64 allocation = cost->scratch.standard;
    for (std::size_t root : roots_) {
      if (live_[root] && !interleaved_[root]) allocation = std::max(allocation, largest_[root]);
    }
    for (std::size_t root : roots_) {
      if (live_[root] == was_live_[root]) continue;
      u64& field = interleaved_[root] ? usage_.interleaved : usage_.standard;
      if (live_[root]) {
        field = saturating_add(field, largest_[root]);
      } else {
        if (field < largest_[root]) return false;
        field -= largest_[root];
      }
      was_live_[root] = live_[root];
    }

    const u64 standard = saturating_add(usage_.standard, cost->scratch.standard);
    const u64 interleaved = saturating_add(usage_.interleaved, cost->scratch.interleaved);
    peaks_.standard = std::max(peaks_.standard, standard);
    peaks_.interleaved = std::max(peaks_.interleaved, interleaved);
    peaks_.total = std::max(peaks_.total, saturating_add(standard, interleaved));
    peaks_.maximum_standard_allocation = std::max(peaks_.maximum_standard_allocation, allocation);
    return true;
  }

  const MidProgram& program_;
  const ValueCopies& copies_;
  std::size_t count_;
  std::vector<ExecutedStep> steps_;
  std::vector<std::size_t> parent_;
  // Per value index, meaningful at storage roots only.
  std::vector<bool> gemm_;
  std::vector<u64> tail_;
  std::vector<bool> interleaved_;
  std::vector<u64> largest_;
  std::vector<std::size_t> last_use_;
  std::vector<bool> live_;
  std::vector<bool> was_live_;
  std::vector<std::size_t> roots_;
  memory::MemoryUsage usage_;
  memory::MemoryPeaks peaks_;
};

bool within_limits(const memory::MemoryPeaks& peaks, const zur_codegen::mid::PipelineConfig& config) {
  using zur_codegen::mid::lowering::kAllocationLimitBytes;
  const u64 budget = std::min(config.tile_memory_budget_bytes, zur_codegen::mid::lowering::kTileMemoryCapBytes);
  return peaks.interleaved <= kAllocationLimitBytes &&
         saturating_add(peaks.total, config.standard_memory_reservation_bytes) <= budget &&
         peaks.maximum_standard_allocation <= kAllocationLimitBytes;
}

}  // namespace

std::expected<MidProgram, zur_codegen::mid::LoweringError> resolved_region(
    std::uint16_t tile_count, std::span<const MidValueId> arguments, std::span<const MidOperation> operations,
    std::span<const MidValueId> yields, std::span<const zur_codegen::mid::MidValue> values,
    const zur_codegen::mid::implementation::Implementer& implementer) {
  // A deferred output is its source input seen through a view: when the
  // region hands it on, the source has to stay as well.
  std::vector<MidValueId> outputs(yields.begin(), yields.end());
  for (auto operation = operations.rbegin(); operation != operations.rend(); ++operation) {
    const auto* planned = std::get_if<OperatorOperation>(&operation->kind.value);
    if (planned == nullptr || !planned->plan.deferred_output) continue;
    const bool reaches_output = std::ranges::any_of(operation->results, [&](MidValueId id) {
      return std::ranges::find(outputs, id) != outputs.end();
    });
    if (!reaches_output) continue;
    const std::size_t source = planned->plan.deferred_output->source_input;
    ZUR_ASSERT(source < operation->inputs.size(), "a deferred output reads an input its operator lacks");
    outputs.push_back(operation->inputs[source]);
  }

  MidProgram program;
  program.tile_count = tile_count;
  for (MidValueId argument : arguments) {
    program.inputs.push_back(
        zur_codegen::mid::MidInput{.name = "", .kind = graph::GraphInputKind::Host, .value = argument});
  }
  program.values.assign(values.begin(), values.end());
  program.operations.assign(operations.begin(), operations.end());
  program.outputs = std::move(outputs);
  auto resolved = zur_codegen::mid::implementation::resolve(std::move(program), implementer);
  if (!resolved) {
    return std::unexpected(
        zur_codegen::mid::LoweringError{zur_codegen::mid::LoweringError::InvalidImplementation{}});
  }
  return std::move(*resolved);
}

memory::MemoryPeaks region_peak_memory_with_multiplicity(const zur_codegen::mid::PipelineConfig& config,
                                                         std::span<const MidValueId> arguments,
                                                         std::span<const MidOperation> operations,
                                                         std::span<const MidValueId> yields,
                                                         std::span<const zur_codegen::mid::MidValue> values,
                                                         const ValueCopies& copies,
                                                         const zur_codegen::mid::implementation::Implementer& implementer) {
  const auto program = resolved_region(config.tile_count, arguments, operations, yields, values, implementer);
  if (!program) return kFailure;
  const auto bound = SingleTileBound(*program, copies).run();
  if (!bound) return kFailure;
  if (within_limits(*bound, config)) return *bound;
  const auto exact = analyze(*program, copies);
  if (!exact) return kFailure;
  return exact->peak_memory;
}

}  // namespace zur_codegen::estimate::mid
