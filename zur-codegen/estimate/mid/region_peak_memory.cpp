/*
 * Finds the per-tile memory peaks of a region of operations. The region is first wrapped into a
 * program of its own and its planned operators are resolved. A cheap bound then walks the steps on
 * one notional tile, and its figures are the answer if they meet the configured limits; otherwise
 * the full analysis decides. The bound sizes every storage set once, then keeps a running usage
 * from step to step by following which sets become live or are released.
 */
#include "zur-codegen/estimate/mid/region_peak_memory.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "zur-codegen/estimate/mid/analyze.hpp"
#include "zur-codegen/estimate/mid/operation_cost.hpp"
#include "zur-codegen/estimate/mid/storage_analysis.hpp"
#include "zur-codegen/estimate/mid/storage_sets.hpp"
#include "zur-codegen/mid/lowering/tile_memory_limits.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::estimate::mid {

namespace {

namespace layout = zur_codegen::mid::layout;
using zur_codegen::mid::MidOperation;
using zur_codegen::mid::MidProgram;
using zur_codegen::mid::MidValueId;
using zur_codegen::mid::OperatorOperation;
using zur_common::saturating_add;
using u64 = std::uint64_t;

constexpr u64 kUnknown = std::numeric_limits<u64>::max();
// The three byte peaks mark a failure by being as large as possible, so it fits no smaller budget.
// The other two fields stay 0 and tell nothing about it.
constexpr memory::MemoryPeaks kFailure{
    .standard = kUnknown, .interleaved = kUnknown, .total = kUnknown, .exchange_rows = 0, .maximum_standard_allocation = 0};

// The storage accounting of the full analysis on one notional tile holding
// every value's largest shard: never below the figure of any real tile.
class SingleTileBound {
 public:
  SingleTileBound(const MidProgram& program, const ValueCopies& copies)
      : program_(program), copies_(copies), count_(program.values.size()) {}

  // Call this once per object, as the usage and the peaks are not reset. Without steps the peaks
  // are zero and no value is measured.
  std::optional<memory::MemoryPeaks> run() {
    steps_ = flatten(program_.operations);
    auto sets = StorageSets::build(program_, steps_);
    if (!sets) return std::nullopt;
    sets_ = std::move(*sets);
    if (steps_.empty()) return memory::MemoryPeaks{};
    if (!value_bytes()) return std::nullopt;
    start();
    for (std::size_t k = 0; k < steps_.size(); ++k) {
      if (!step(k)) return std::nullopt;
      // Release comes after the step is counted, so a set last used in step 3 still weighs on step
      // 3. Only its flag drops here; the bytes leave the usage when step 4 compares flags.
      for (std::size_t root : sets_.roots()) {
        if (last_use_[root] <= k) live_[root] = false;
      }
    }
    return peaks_;
  }

 private:
  // Every value's largest shard, as its storage set holds it.
  bool value_bytes() {
    interleaved_.assign(count_, false);
    largest_.assign(count_, 0);
    for (std::size_t index = 0; index < count_; ++index) {
      const layout::TensorType& type = program_.values[index].tensor_type;
      const std::size_t root = sets_.root(index);
      const auto resolved = type.format.layout.resolve(type.shape);
      if (!resolved) return false;
      const std::uint16_t layout_tiles = type.format.layout.tiling.tile_count;
      if (program_.tile_count == 0 || layout_tiles > program_.tile_count) return false;
      const bool interleaved = type.format.layout.memory_class == layout::MemoryClass::Zur21Interleaved;
      const auto raw = zur_common::checked_mul<u64>(resolved->maximum_tile_elements(), type.format.precision.element_size());
      if (!raw) return false;
      // An empty shard stays at 0 and is not padded.
      if (*raw != 0) {
        const auto aligned = sets_.padded_bytes(root, *raw, interleaved);
        if (!aligned) return false;
        const auto counted = zur_common::checked_mul<u64>(*aligned, copies_of(copies_, index));
        if (!counted) return false;
        // Values sharing a storage root occupy it together, so the largest counts: 1000 and 600
        // bytes make 1000, not 1600.
        largest_[root] = std::max(largest_[root], *counted);
      }
      interleaved_[root] = interleaved;
    }
    return true;
  }

  // Program inputs are live before the first step, even if they are read much later. With all
  // earlier flags false, the first step adds them to the usage.
  void start() {
    last_use_ = sets_.last_uses(program_, steps_, copies_);
    live_.assign(count_, false);
    was_live_.assign(count_, false);
    for (const auto& input : program_.inputs) live_[sets_.root(input.value.index)] = true;
  }

  // Inputs and results are marked live together, so both weigh on the step that reads one and
  // writes the other. This has to precede the usage update, which looks only at the flags.
  bool step(std::size_t k) {
    const MidOperation& operation = *steps_[k].operation;
    for (MidValueId id : operation.inputs) live_[sets_.root(id.index)] = true;
    for (MidValueId id : operation.results) live_[sets_.root(id.index)] = true;
    const auto cost = operation_cost(operation, program_.values);
    if (!cost) return false;
    // Rows are added once per listed step, however often it runs.
    peaks_.exchange_rows = saturating_add(peaks_.exchange_rows, cost->exchange_rows);

    // The largest single block in standard memory, be it scratch or one live set. A set's copies
    // count as one block, so 3 copies of 1000 bytes make 3000.
    u64 allocation = cost->scratch.standard;
    for (std::size_t root : sets_.roots()) {
      if (live_[root] && !interleaved_[root]) allocation = std::max(allocation, largest_[root]);
    }
    // Only sets whose flag changed touch the usage. With 1000 bytes live, a new set of 600 raises
    // it to 1600; releasing the first leaves 600.
    for (std::size_t root : sets_.roots()) {
      if (live_[root] == was_live_[root]) continue;
      u64& field = interleaved_[root] ? usage_.interleaved : usage_.standard;
      if (live_[root]) {
        field = saturating_add(field, largest_[root]);
      } else {
        // The usage can fall short only after an addition has saturated. Subtracting would then
        // wrap around, so the bound gives up.
        if (field < largest_[root]) return false;
        field -= largest_[root];
      }
      was_live_[root] = live_[root];
    }

    // Scratch enters the peaks but not the running usage, so it is gone by the next step.
    const u64 standard = saturating_add(usage_.standard, cost->scratch.standard);
    const u64 interleaved = saturating_add(usage_.interleaved, cost->scratch.interleaved);
    peaks_.standard = std::max(peaks_.standard, standard);
    peaks_.interleaved = std::max(peaks_.interleaved, interleaved);
    // This is the peak of the sums, not the sum of the peaks: 1000 standard bytes in one step and
    // 800 interleaved bytes in another give 1000.
    peaks_.total = std::max(peaks_.total, saturating_add(standard, interleaved));
    peaks_.maximum_standard_allocation = std::max(peaks_.maximum_standard_allocation, allocation);
    return true;
  }

  // Both are borrowed and must outlive this object.
  const MidProgram& program_;
  const ValueCopies& copies_;
  std::size_t count_;
  std::vector<ExecutedStep> steps_;
  StorageSets sets_;
  // Per value index, meaningful at storage roots only.
  std::vector<bool> interleaved_;
  std::vector<u64> largest_;
  std::vector<std::size_t> last_use_;
  std::vector<bool> live_;
  std::vector<bool> was_live_;
  memory::MemoryUsage usage_;
  memory::MemoryPeaks peaks_;
};

bool within_limits(const memory::MemoryPeaks& peaks, const zur_codegen::mid::PipelineConfig& config) {
  using zur_codegen::mid::lowering::kAllocationLimitBytes;
  // The configured budget cannot raise the cap. The reservation counts against the total only, and
  // the saturating sum keeps a huge total from wrapping to a small one.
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
  // Walking backwards follows chains. If c is a view of b and b a view of a, yielding c adds b,
  // and the earlier operation that made b then adds a; a forward walk would miss a.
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
  // The whole value table is copied, because ids are positions in it and must keep their meaning.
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

// As the bound is never below a real tile, meeting the limits with it settles the question without
// the full analysis. The figures returned may then exceed the true peaks; they are exact only when
// the bound misses a limit. A bound that cannot be formed is a failure at once.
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
