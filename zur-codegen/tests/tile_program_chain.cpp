/*
 * Takes a placed smoke program through exchange lowering, kernel collection and planning, and
 * creation of the tile lowering context, storing the results in one chain. `chain` wraps
 * `build_chain` in a table kept for the whole process, so callers with the same settings share one
 * result. `logical_of_physical` stands apart and inverts the tile order.
 */
#include "zur-codegen/tests/tile_program_chain.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "zur-codegen/exchange/lower_exchanges_cached.hpp"
#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/kernel/specialization/kernel_inventory.hpp"
#include "zur-codegen/package/z600_tile_order.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"
#include "zur-codegen/tile/tile_program_lowering.hpp"
#include "zur-common/error.hpp"

namespace tile_chain {

std::unique_ptr<const ProgramChain> build_chain(exchange_smoke::Workload which, std::uint16_t tiles,
                                                std::optional<std::uint32_t> emptied, std::uint32_t exchange_base) {
  using namespace zur_codegen;
  auto chain = std::make_unique<ProgramChain>();
  chain->placed = emptied ? &exchange_smoke::placed_emptied(which, tiles, *emptied) : &exchange_smoke::placed(which, tiles);
  const low::LowProgram& program = chain->placed->program;

  const auto topology = zur_exchange::Topology::create(package::z600_tile_order(tiles));
  ZUR_ASSERT(topology.has_value(), "the Z600 tile order makes a topology");
  exchange::reuse::ExchangeScheduleCache cache;
  auto lowered = exchange::lower_exchanges_cached(program, chain->placed->placement, *topology, false, cache);
  ZUR_ASSERT(lowered.has_value(), "the smoke program's exchanges lower");
  chain->phases = std::move(lowered->phases);

  kernel::specialization::KernelInventory inventory;
  for (const low::TileWorkList& tile : program.tiles) {
    const bool collected = inventory.collect(program, tile).has_value();
    ZUR_ASSERT(collected, "the smoke program's kernels collect");
  }
  auto plan = kernel::build::KernelBuildPlan::from_inventory(inventory);
  ZUR_ASSERT(plan.has_value(), "the smoke program's kernels plan");
  chain->kernel_plan = std::move(*plan);

  // The phases and the plan must already sit in the chain, because the context goes on borrowing
  // them after this function returns. The topology above covers just `tiles` tiles, but the
  // context is made for all `kExecutionTiles`.
  auto lowering = tile::TileProgramLowering::create(program, chain->placed->placement, chain->phases,
                                                    chain->kernel_plan, exchange_base, kExecutionTiles, false);
  ZUR_ASSERT(lowering.has_value(), "the smoke program's tile lowering context builds");
  chain->lowering.emplace(std::move(*lowering));
  return chain;
}

const ProgramChain& chain(exchange_smoke::Workload which, std::uint16_t tiles, std::optional<std::uint32_t> emptied,
                          std::uint32_t exchange_base) {
  static std::mutex mutex;
  static std::map<std::tuple<exchange_smoke::Workload, std::uint16_t, std::optional<std::uint32_t>, std::uint32_t>,
                  std::unique_ptr<const ProgramChain>>
      built;
  // Held through the build, so a second caller with the same key waits for the finished chain
  // instead of building it again. Callers with other keys wait too.
  std::lock_guard lock(mutex);
  // An unset `emptied` and phase 0 are different keys. A new entry starts out null, and the chain
  // it later owns stays at one address while the map grows.
  auto& entry = built[{which, tiles, emptied, exchange_base}];
  if (!entry) entry = build_chain(which, tiles, emptied, exchange_base);
  return *entry;
}

std::vector<std::uint16_t> logical_of_physical() {
  const std::vector<std::uint16_t> order = zur_codegen::package::z600_tile_order(kExecutionTiles);
  std::vector<std::uint16_t> logical(order.size());
  // `order[l]` is the physical tile of logical tile l: if `order[0]` were 5, `logical[5]` would
  // become 0. Indexing this way needs the order to be a permutation of 0 to size - 1.
  for (std::size_t l = 0; l < order.size(); ++l) logical[order[l]] = static_cast<std::uint16_t>(l);
  return logical;
}

}  // namespace tile_chain
