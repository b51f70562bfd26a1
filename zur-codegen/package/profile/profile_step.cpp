/*
 * Describes one work item by pairing it with the tile step it was finalized as. profile_step looks
 * up the provenance and dispatches on the item's kind; the builder it calls first checks that the
 * step holds the matching alternative, so lists that have drifted apart end in an error instead of
 * a mislabelled profile. The builders start from profile_description and then replace or append
 * metadata. Nothing is kept between calls, and i must lie inside the item list.
 */
#include "zur-codegen/package/profile/profile_step.hpp"

#include <limits>
#include <variant>

#include <fmt/format.h>

#include "zur-codegen/package/integer_conversion_error.hpp"
#include "zur-codegen/package/profile/profile_description.hpp"
#include "zur-codegen/package/profile/profile_exchange_activity.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::package::profile {

namespace {

using low::TileWorkRef;
using zur_package::ProfileStep;
using zur_package::ProfileWorkKind;
using StepResult = std::expected<ProfileStep, PackageBuildError>;

PackageBuildError kind_mismatch() {
  return PackageBuildError::invalid("tile profile work kind does not match finalized step");
}

// Multiplies the logical lengths and clamps at the 64-bit maximum instead of wrapping: lengths 4
// and 6 give 24, an empty list gives 1. An extent that ends at or before its start counts as 0,
// which avoids an unsigned underflow.
std::uint64_t saturating_product_of_lengths(const std::vector<mid::layout::ShardExtent>& extents) {
  std::uint64_t count = 1;
  for (const mid::layout::ShardExtent& e : extents) {
    const std::uint64_t length = e.logical_end > e.start ? e.logical_end - e.start : 0;
    // The zero test also guards the division. A zero length goes to the multiplication and makes
    // the product 0, even after an earlier extent has saturated it.
    if (length != 0 && count > std::numeric_limits<std::uint64_t>::max() / length) {
      count = std::numeric_limits<std::uint64_t>::max();
    } else {
      count *= length;
    }
  }
  return count;
}

// An operand may be put together from several views, whose elements are added up: views of 24 and
// 8 elements give 32. The sum saturates like the products it is made of.
std::uint64_t operand_elements(const low::graph::KernelOperand& operand) {
  std::uint64_t sum = 0;
  for (const low::graph::ShardView& view : operand.views) {
    const std::uint64_t count = saturating_product_of_lengths(view.extents);
    sum = count > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                    : sum + count;
  }
  return sum;
}

std::string copy_pattern_text(const low::copy::CopyPattern& pattern) {
  if (const auto* strided = std::get_if<low::copy::CopyPattern::Strided>(&pattern.value)) {
    return fmt::format("Strided {{ rows: {}, row_bytes: {}, source_stride: {}, destination_stride: {} }}",
                       strided->rows, strided->row_bytes, strided->source_stride, strided->destination_stride);
  }
  // Every alternative other than Strided reads as contiguous.
  return "Contiguous";
}

// Tries the slot at the id's own index first, but trusts it only if the entry there carries that
// id; otherwise it searches the whole list. The result points into the caller's span and is null
// when no entry matches.
const exchange::PhysicalExchangePhase* lowered_phase(std::span<const exchange::PhysicalExchangePhase> phases,
                                                     low::graph::ExchangePhaseId id) {
  if (id.index < phases.size() && phases[id.index].phase == id) return &phases[id.index];
  for (const exchange::PhysicalExchangePhase& phase : phases) {
    if (phase.phase == id) return &phase;
  }
  return nullptr;
}

StepResult exchange_profile_step(const ProfileStepSource& source, const TileWorkRef::Exchange& item,
                                 const tile::TileStep& step, std::uint32_t index,
                                 const std::optional<low::graph::WorkProvenance>& provenance) {
  const auto* exchange = std::get_if<tile::ExchangeStep>(&step.value);
  if (exchange == nullptr) return std::unexpected(kind_mismatch());
  // Phase 5 becomes 0x80000005, which keeps it apart from the work item at list position 5.
  const std::uint32_t step_source = exchange_profile_source(item.phase.index);
  // A tile that only waits returns before the phase lookup, so it needs neither a lowered phase
  // nor activities. Its exchange_phase stays 0, and the phase can be read only from the source.
  if (!exchange->active) {
    ProfileStep sync = profile_description(index, step_source, provenance, ProfileWorkKind::Sync, "sync");
    // Overwrites the phase's own reason; the name and "value" taken from the provenance remain.
    replace_profile_metadata(sync, "reason", "ExchangeBarrier");
    return sync;
  }
  ProfileStep profiled = profile_description(index, step_source, provenance, ProfileWorkKind::Exchange, "exchange");
  const exchange::PhysicalExchangePhase* phase = lowered_phase(source.phases, item.phase);
  if (phase == nullptr) return std::unexpected(PackageBuildError::invalid("profile exchange phase is missing"));
  // Activities are indexed by logical tile. A missing entry is an error, while an empty one is
  // valid and gives a step without activity.
  if (source.tile >= phase->activities.size()) {
    return std::unexpected(PackageBuildError::invalid("profile exchange tile is missing"));
  }
  for (const exchange::ExchangeActivity& activity : phase->activities[source.tile]) {
    profiled.exchange_activity.push_back(profile_exchange_activity(activity));
  }
  profiled.exchange_phase = phase->phase.index;
  return profiled;
}

StepResult copy_profile_step(const TileWorkRef::Copy& item, const tile::TileStep& step, std::uint32_t index,
                             std::uint32_t position, const std::optional<low::graph::WorkProvenance>& provenance) {
  const auto* compute = std::get_if<tile::ComputeStep>(&step.value);
  if (compute == nullptr) return std::unexpected(kind_mismatch());
  ProfileStep profiled = profile_description(index, position, provenance, ProfileWorkKind::Compute, compute->symbol);
  // The provenance is that of a later kernel or repeat, so its reason would not describe the copy.
  // The name still points to that work's operation.
  replace_profile_metadata(profiled, "reason", "LocalCopy");
  // Bytes of this one item, not of a merged run.
  profiled.metadata.push_back({"bytes", fmt::format("{}", item.copy->bytes)});
  profiled.metadata.push_back({"pattern", copy_pattern_text(item.copy->pattern)});
  return profiled;
}

StepResult kernel_profile_step(const TileWorkRef::Kernel& item, const tile::TileStep& step, std::uint32_t index,
                               std::uint32_t position, const std::optional<low::graph::WorkProvenance>& provenance) {
  const auto* compute = std::get_if<tile::ComputeStep>(&step.value);
  if (compute == nullptr) return std::unexpected(kind_mismatch());
  // Unlike a copy, a kernel keeps the reason of its provenance.
  ProfileStep profiled = profile_description(index, position, provenance, ProfileWorkKind::Compute, compute->symbol);
  const low::graph::KernelRun& run = *item.run;
  profiled.metadata.push_back({"kernelSpec", zur_common::debug_string(run.metadata->kernel)});
  profiled.metadata.push_back(
      {"outputElements", fmt::format("{}", saturating_product_of_lengths(run.output.extents))});
  // Operands are numbered by their position in the run, from "input0Elements" on.
  for (std::size_t k = 0; k < run.operands.size(); ++k) {
    profiled.metadata.push_back({fmt::format("input{}Elements", k), fmt::format("{}", operand_elements(run.operands[k]))});
  }
  return profiled;
}

StepResult checkpoint_profile_step(const TileWorkRef::Checkpoint& item, const tile::TileStep& step, std::uint32_t index,
                                   std::uint32_t position) {
  if (!std::holds_alternative<tile::CheckpointStep>(step.value)) return std::unexpected(kind_mismatch());
  ProfileStep profiled =
      profile_description(index, position, std::nullopt, ProfileWorkKind::Sync, "diagnostic-checkpoint");
  profiled.name = fmt::format("operation.{}", item.operation.index);
  // Removes the empty "reason" entry that a missing provenance leaves behind. Replacing "reason"
  // on this step afterwards would trip the assertion in replace_profile_metadata.
  profiled.metadata.clear();
  return profiled;
}

}  // namespace

std::optional<low::graph::WorkProvenance> work_provenance(const low::LowProgram& program,
                                                          std::span<const low::TileWorkRef> items, std::size_t i) {
  const TileWorkRef& item = items[i];
  if (const auto* exchange = std::get_if<TileWorkRef::Exchange>(&item.value)) {
    // The id is used directly as an index into the graph's phases, hence the range check first.
    ZUR_ASSERT(exchange->phase.index < program.graph->exchange_phases.size(),
               "a work list names exchange phases of its graph");
    return program.graph->exchange_phases[exchange->phase.index].provenance;
  }
  if (const auto* kernel = std::get_if<TileWorkRef::Kernel>(&item.value)) return kernel->run->metadata->provenance;
  if (const auto* repeat = std::get_if<TileWorkRef::Repeat>(&item.value)) return repeat->run->provenance;
  if (std::holds_alternative<TileWorkRef::Copy>(item.value)) {
    // Looks past other copies, exchanges and checkpoints: in the list copy, exchange, kernel, the
    // copy takes the kernel's provenance. For a repeat it takes the repeat's own and does not look
    // into the body.
    for (std::size_t k = i + 1; k < items.size(); ++k) {
      if (const auto* kernel = std::get_if<TileWorkRef::Kernel>(&items[k].value)) {
        return kernel->run->metadata->provenance;
      }
      if (const auto* repeat = std::get_if<TileWorkRef::Repeat>(&items[k].value)) return repeat->run->provenance;
    }
  }
  return std::nullopt;
}

std::expected<zur_package::ProfileStep, PackageBuildError> profile_step(const ProfileStepSource& source,
                                                                        std::span<const low::TileWorkRef> items,
                                                                        std::size_t i, const tile::TileStep& step,
                                                                        std::uint32_t index) {
  // The list position is stored as a 32-bit source, so it is checked before the cast.
  if (i > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(PackageBuildError(IntegerConversionError{}));
  const auto position = static_cast<std::uint32_t>(i);
  const auto provenance = work_provenance(*source.program, items, i);
  const TileWorkRef& item = items[i];
  if (const auto* exchange = std::get_if<TileWorkRef::Exchange>(&item.value)) {
    return exchange_profile_step(source, *exchange, step, index, provenance);
  }
  if (const auto* copy = std::get_if<TileWorkRef::Copy>(&item.value)) {
    return copy_profile_step(*copy, step, index, position, provenance);
  }
  if (const auto* kernel = std::get_if<TileWorkRef::Kernel>(&item.value)) {
    return kernel_profile_step(*kernel, step, index, position, provenance);
  }
  if (const auto* checkpoint = std::get_if<TileWorkRef::Checkpoint>(&item.value)) {
    return checkpoint_profile_step(*checkpoint, step, index, position);
  }
  // A repeat is profiled through its body, never as a step of its own.
  return std::unexpected(kind_mismatch());
}

}  // namespace zur_codegen::package::profile
