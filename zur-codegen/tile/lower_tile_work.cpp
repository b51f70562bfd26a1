/*
 * Turns a work list into steps in list order, with one `lower_work_item` overload for each kind of
 * item. `lower_work_list` and the repeat overload call each other: the repeat makes its pointers,
 * then lowers its body with the addresses bound to them. `lower_inactive_work` and
 * `inactive_work_item` recurse in the same way but drop copies and kernel runs. In both walks the
 * first error is returned at once and the steps built so far are discarded.
 */
#include "zur-codegen/tile/lower_tile_work.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "zur-codegen/kernel/materialize_kernel_run.hpp"
#include "zur-codegen/kernel/specialization/kernel_run_site.hpp"
#include "zur-codegen/low/graph/kernel_run.hpp"
#include "zur-codegen/tile/exchange_phase_step.hpp"
#include "zur-codegen/tile/local_copy_step.hpp"
#include "zur-codegen/tile/repeat_body_patches.hpp"
#include "zur-codegen/tile/repeat_pointers.hpp"

namespace zur_codegen::tile {
namespace {

using low::TileWorkRef;
using Steps = std::vector<TileStep>;

// Shared by both walks, so a checkpoint becomes the same step on a tile with work and on one
// without.
TileStep work_checkpoint_step(const TileWorkRef::Checkpoint& checkpoint) {
  return TileStep{CheckpointStep{checkpoint.operation.index, checkpoint.parity}, std::nullopt, std::nullopt};
}

// Null when the layout has no row for the phase. The pointer is borrowed from `sources.rows` and
// lasts only as long as that layout.
const PlacedExchange* placed_row_of(const TileWorkSources& sources, low::graph::ExchangePhaseId phase) {
  const auto placed = sources.rows.placed.find(phase);
  return placed == sources.rows.placed.end() ? nullptr : &placed->second;
}

using RepeatMap = kernel::RepeatAddressMap;

// Declared ahead because the repeat overload calls it, while its own definition needs all the
// overloads.
std::expected<Steps, TileLoweringError> lower_work_list(const TileWorkSources& sources,
                                                        std::span<const low::TileWork> work, const RepeatMap& repeat,
                                                        bool in_repeat);

std::expected<TileStep, TileLoweringError> lower_work_item(const TileWorkSources& sources,
                                                           const TileWorkRef::Exchange& item, const RepeatMap& repeat,
                                                           bool in_repeat) {
  const auto phase = sources.phases.find(item.phase);
  const PlacedExchange* placed = placed_row_of(sources, item.phase);
  // Both lookups must succeed: the phase supplies the relocation and the layout supplies the row.
  if (phase == sources.phases.end() || placed == nullptr) {
    return std::unexpected(TileLoweringError::unknown_exchange());
  }
  const auto& relocations = phase->second->outgoing_bases;
  const std::optional<exchange::OutgoingBase> none;
  // A tile past the end of the list has no relocation: with 4 entries, tile 3 reads the last one
  // and tile 4 gets `none`.
  const auto& relocation = sources.tile < relocations.size() ? relocations[sources.tile] : none;
  return exchange_phase_step(*placed, relocation, repeat, in_repeat);
}

std::expected<TileStep, TileLoweringError> lower_work_item(const TileWorkSources& sources,
                                                           const TileWorkRef::Copy& item, const RepeatMap& repeat,
                                                           bool) {
  return local_copy_step(*item.copy, sources.program.graph->values, sources.placement.addresses, repeat,
                         sources.tile);
}

std::expected<TileStep, TileLoweringError> lower_work_item(const TileWorkSources& sources,
                                                           const TileWorkRef::Kernel& item, const RepeatMap& repeat,
                                                           bool) {
  // The repeat map goes along so that operands on iterated shards can follow the repeat's
  // pointers.
  auto step = kernel::materialize_kernel_run(*item.run, sources.program.graph->values, sources.placement.addresses,
                                             sources.kernel_plan, repeat);
  if (!step) {
    // The run's place in the program, so that the error names what failed.
    const low::graph::KernelRun& run = *item.run;
    return std::unexpected(TileLoweringError::kernel_run(
        std::move(step.error()), kernel::specialization::KernelRunSite{.kernel = run.metadata->kernel,
                                                                       .provenance = run.metadata->provenance,
                                                                       .tile = sources.tile}));
  }
  return std::move(*step);
}

// A counted loop over the body with one pointer per iterated binding.
std::expected<TileStep, TileLoweringError> lower_work_item(const TileWorkSources& sources,
                                                           const TileWorkRef::Repeat& item, const RepeatMap&,
                                                           bool in_repeat) {
  // Refused before any pointer is made. The map of an outer repeat is therefore never needed here,
  // and the parameter stays unnamed.
  if (in_repeat) return std::unexpected(TileLoweringError::nested_repeat());
  const low::RepeatRun& run = *item.run;
  // The result has two parts: `addresses` binds shards for lowering the body, and `pointers` goes
  // into the finished step.
  auto pointers = repeat_pointers(run, sources.placement.addresses);
  if (!pointers) return std::unexpected(pointers.error());
  // Passing true makes a repeat in this body fail and tells the exchange lowering that it is
  // inside a loop.
  auto body = lower_work_list(sources, run.body.work, pointers->addresses, true);
  if (!body) return std::unexpected(body.error());
  // The check reads the lowered steps, so it has to come after the body is built and before the
  // body is moved into the repeat step.
  if (auto fits = check_repeat_body_patches(*body, run.count); !fits) return std::unexpected(fits.error());
  return TileStep{RepeatStep{std::move(pointers->pointers), std::move(*body), run.count}, std::nullopt, std::nullopt};
}

std::expected<TileStep, TileLoweringError> lower_work_item(const TileWorkSources&,
                                                           const TileWorkRef::Checkpoint& item, const RepeatMap&,
                                                           bool) {
  return work_checkpoint_step(item);
}

std::expected<Steps, TileLoweringError> lower_work_list(const TileWorkSources& sources,
                                                        std::span<const low::TileWork> work, const RepeatMap& repeat,
                                                        bool in_repeat) {
  Steps steps;
  steps.reserve(work.size());
  for (const TileWorkRef& item : sources.program.work(work)) {
    // The overload is picked by the type the variant holds, so a new kind of item does not compile
    // until it has an overload.
    auto step =
        std::visit([&](const auto& ref) { return lower_work_item(sources, ref, repeat, in_repeat); }, item.value);
    if (!step) return std::unexpected(step.error());
    steps.push_back(std::move(*step));
  }
  return steps;
}

// The skeleton keeps what every tile must join; std::nullopt drops the item.
std::expected<std::optional<TileStep>, TileLoweringError> inactive_work_item(const TileWorkSources& sources,
                                                                         const TileWorkRef& item) {
  if (const auto* exchange = std::get_if<TileWorkRef::Exchange>(&item.value)) {
    const PlacedExchange* placed = placed_row_of(sources, exchange->phase);
    if (placed == nullptr) return std::unexpected(TileLoweringError::unknown_exchange());
    // There is no relocation and no repeat binding, and the last argument is false even for an
    // exchange inside a repeat body, because this tile's repeats carry no pointers.
    auto step = exchange_phase_step(*placed, std::nullopt, {}, false);
    if (!step) return std::unexpected(step.error());
    return std::move(*step);
  }
  if (const auto* repeat = std::get_if<TileWorkRef::Repeat>(&item.value)) {
    auto body = lower_inactive_work(sources, repeat->run->body.work);
    if (!body) return std::unexpected(body.error());
    // The count is kept so that the body's exchanges run as often as on the tile whose list this
    // is: one exchange in a repeat of 4 still runs 4 times.
    return TileStep{RepeatStep{{}, std::move(*body), repeat->run->count}, std::nullopt, std::nullopt};
  }
  if (const auto* checkpoint = std::get_if<TileWorkRef::Checkpoint>(&item.value)) {
    return work_checkpoint_step(*checkpoint);
  }
  // Copies and kernel runs end here; they touch only the tile that owns them, so no other tile has
  // to join.
  return std::nullopt;
}

}  // namespace

std::expected<Steps, TileLoweringError> lower_tile_work(const TileWorkSources& sources,
                                                        std::span<const low::TileWork> work) {
  // The top level starts with no bindings and outside a repeat, so copy addresses are absolute
  // until a repeat supplies its own map.
  return lower_work_list(sources, work, {}, false);
}

std::expected<Steps, TileLoweringError> lower_inactive_work(const TileWorkSources& sources,
                                                            std::span<const low::TileWork> work) {
  Steps steps;
  for (const TileWorkRef& item : sources.program.work(work)) {
    auto step = inactive_work_item(sources, item);
    if (!step) return std::unexpected(step.error());
    // Two layers are unwrapped: the outer one held an error, handled above, and the inner one is
    // empty for a dropped item.
    if (*step) steps.push_back(std::move(**step));
  }
  return steps;
}

}  // namespace zur_codegen::tile
