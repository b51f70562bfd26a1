/*
 * Turns the three binding lists into one package plan, in stages that each feed the next. The
 * bindings are cut into chunks, all lists together decide which tile gets which host window, and
 * each list's chunks are then dealt into phases. Host-to-tile transfers are redirected to the
 * staging buffer before any tile is planned, since the tile planner reads the rewritten addresses.
 * The host calls come after the tiles and take the slices and batch ends out of the lists by move.
 * The first error ends the run and is returned instead of a plan.
 */
#include "zur-codegen/host/plan.hpp"

#include <array>
#include <map>

#include "zur-codegen/host/batch.hpp"
#include "zur-codegen/host/collect.hpp"
#include "zur-codegen/host/host_addresses.hpp"
#include "zur-codegen/host/plan_tile.hpp"
#include "zur-common/checked.hpp"
#include "zur-exchange/host_packets.hpp"

namespace zur_codegen::host {

namespace {


// The three binding lists in the order their phases run.
enum HostList : std::size_t { kWeights, kInputs, kOutputs, kHostListCount };

std::unexpected<HostPlanError> host_plan_integer_failure() {
  return std::unexpected(HostPlanError::integer_conversion());
}

// Gives each tile a default program and an empty segment list, so indexing by tile id still works;
// the staging address stays 0.
HostPackagePlan empty_host_plan(std::uint16_t tile_count, std::uint32_t code_base) {
  HostPackagePlan out;
  out.programs.resize(tile_count);
  out.segments.resize(tile_count);
  out.code_end = code_base;
  return out;
}

// Window index of every tile with chunks: its rank in ascending physical id.
std::map<std::uint16_t, std::uint32_t> host_windows(
    const std::array<std::vector<PendingTransfer>, kHostListCount>& chunks) {
  // A tile that occurs in several chunks or lists gets one entry, hence the same window
  // throughout. Chunks for tiles 7, 2, 7 and 40 give tile 2 window 0, tile 7 window 1 and tile 40
  // window 2.
  std::map<std::uint16_t, std::uint32_t> windows;
  for (const auto& list : chunks) {
    for (const PendingTransfer& chunk : list) windows.try_emplace(chunk.tile, 0);
  }
  std::uint32_t rank = 0;
  for (auto& [tile, window] : windows) window = rank++;
  return windows;
}

// Host-to-tile chunks are delivered into the staging buffer and copied to
// their real address by the tile. Every chunk must be expressible as host
// packets; the packets themselves are made again by the tile's program.
std::expected<void, HostPlanError> stage_and_check(std::vector<Phase>& phases) {
  for (Phase& phase : phases) {
    for (Transfer& t : phase.transfers) {
      if (t.direction == Direction::HostToTile) {
        // The real address has to be saved before it is overwritten: a chunk for 0x60000 leaves
        // with destination 0x60000 and address 0x50180. A second pass over the same phases would
        // lose the real address, so each list goes through once.
        t.destination = t.address;
        t.address = STAGING_ADDRESS;
        t.staged = true;
        auto packets = zur_exchange::plan_host_to_tile(t.tile, t.address, t.host_address, t.length);
        if (!packets) return std::unexpected(HostPlanError::exchange(packets.error()));
      } else {
        auto packets = zur_exchange::plan_tile_to_host(t.tile, t.address, t.host_address, t.length);
        if (!packets) return std::unexpected(HostPlanError::exchange(packets.error()));
      }
    }
  }
  return {};
}

// Plans every physical tile's host programs and folds the results into `out`.
std::expected<void, HostPlanError> plan_host_tiles(const std::array<BatchedTransfers, kHostListCount>& lists,
                                                       std::uint16_t tile_count, std::uint32_t code_base,
                                                       std::span<const std::vector<memory::AddressRange>> data_ranges,
                                                       HostPackagePlan& out) {
  // One sequence of phases, weights then inputs then outputs, lets a tile place its programs in a
  // single run. With 2, 3 and 1 phases the bounds are 2 and 5, so calls 0-1 belong to weights, 2-4
  // to inputs and 5 to outputs. This holds only while plan_tile returns one call per phase, idle
  // ones included.
  std::vector<Phase> phases;
  for (const BatchedTransfers& list : lists) phases.insert(phases.end(), list.phases.begin(), list.phases.end());
  const auto weights_end = static_cast<std::ptrdiff_t>(lists[kWeights].phases.size());
  const auto inputs_end = weights_end + static_cast<std::ptrdiff_t>(lists[kInputs].phases.size());

  out.programs.reserve(tile_count);
  out.segments.reserve(tile_count);
  out.code_end = code_base;
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    auto planned = plan_tile(tile, phases, code_base, data_ranges[tile]);
    if (!planned) return std::unexpected(planned.error());
    const auto& calls = planned->calls;
    out.programs.push_back(HostProgram{
        .weights = {calls.begin(), calls.begin() + weights_end},
        .inputs = {calls.begin() + weights_end, calls.begin() + inputs_end},
        .outputs = {calls.begin() + inputs_end, calls.end()},
    });
    out.segments.push_back(std::move(planned->segments));
    out.data_bytes = std::max(out.data_bytes, planned->data_bytes);
    out.code_end = std::max(out.code_end, planned->code_end);
  }
  return {};
}

// Each phase is bracketed by two host marks; within "run" the inputs' and
// outputs' phases share the marks between them.
std::expected<std::vector<zur_package::HostCall>, HostPlanError> host_calls(
    std::array<BatchedTransfers, kHostListCount>& lists) {
  std::vector<zur_package::HostCall> calls;
  const std::size_t weight_phases = lists[kWeights].phases.size();
  // Without weight phases there is no "initialize" call at all, while "run" below is added even
  // with no phases. Three weight phases give 6 marks; 0x7FFFFFFF phases is the limit because twice
  // that is 0xFFFFFFFE, the last even value a u32 holds.
  if (weight_phases > 0) {
    if (weight_phases > 0x7FFFFFFF) return host_plan_integer_failure();
    calls.push_back(zur_package::HostCall{
        .name = "initialize",
        .command = 0,
        .mark_count = static_cast<std::uint32_t>(2 * weight_phases),
        .invocations = 1,
        .inputs = std::move(lists[kWeights].slices),
        .outputs = {},
        .input_batch_ends = std::move(lists[kWeights].batch_ends),
        .output_batch_ends = {},
    });
  }
  const std::size_t run_phases = lists[kInputs].phases.size() + lists[kOutputs].phases.size();
  // The limit is one higher than for weights because one mark fewer is counted: 0x80000000 phases
  // give 0xFFFFFFFF. Four phases give 7, and zero is treated apart since 2 * 0 - 1 would wrap.
  if (run_phases > 0x80000000) return host_plan_integer_failure();
  calls.push_back(zur_package::HostCall{
      .name = "run",
      .command = 0,
      .mark_count = run_phases == 0 ? 0 : static_cast<std::uint32_t>(2 * run_phases - 1),
      .invocations = 1,
      .inputs = std::move(lists[kInputs].slices),
      .outputs = std::move(lists[kOutputs].slices),
      .input_batch_ends = std::move(lists[kInputs].batch_ends),
      .output_batch_ends = std::move(lists[kOutputs].batch_ends),
  });
  return calls;
}

// Page 0 holds the commands; page 1 the tiles' windows, at least one.
std::expected<std::vector<zur_package::HostPage>, HostPlanError> host_pages(std::size_t windowed_tiles) {
  // 2^52 windows of 4,096 bytes would make 2^64 bytes, one more than a u64 can hold. Three tiles
  // need 12,288 bytes.
  if (windowed_tiles >= (std::uint64_t{1} << 52)) {
    return std::unexpected(HostPlanError::invalid("host page arena overflow"));
  }
  const std::uint64_t windows = std::max<std::uint64_t>(windowed_tiles, 1);
  return std::vector<zur_package::HostPage>{{COMMAND_PAGE, WINDOW_BYTES}, {WINDOW_PAGE, WINDOW_BYTES * windows}};
}

}  // namespace

std::expected<HostPackagePlan, HostPlanError> plan(std::span<const zur_package::Binding> weights,
                                                       std::span<const zur_package::Binding> inputs,
                                                       std::span<const zur_package::Binding> outputs,
                                                       std::uint16_t tile_count, std::uint32_t code_base,
                                                       std::span<const std::vector<memory::AddressRange>> data_ranges) {
  // plan_host_tiles indexes these ranges by tile id without a check of its own.
  if (data_ranges.size() != tile_count) {
    return std::unexpected(HostPlanError::invalid("host plan has no data ranges for every tile"));
  }
  if (weights.empty() && inputs.empty() && outputs.empty()) return empty_host_plan(tile_count, code_base);

  const std::array<std::span<const zur_package::Binding>, kHostListCount> bindings = {weights, inputs, outputs};
  const std::array<Direction, kHostListCount> directions = {Direction::HostToTile, Direction::HostToTile,
                                                            Direction::TileToHost};
  std::array<std::vector<PendingTransfer>, kHostListCount> chunks;
  for (std::size_t list = 0; list < kHostListCount; ++list) {
    // Restarts for each list, so a chunk's offset counts from the start of its own list's host
    // data.
    std::uint64_t host_offset = 0;
    auto collected = collect(bindings[list], directions[list], host_offset);
    if (!collected) return std::unexpected(collected.error());
    chunks[list] = std::move(*collected);
  }

  // Windows are assigned from all lists before the first batch, because each batch call takes the
  // complete map.
  const std::map<std::uint16_t, std::uint32_t> windows = host_windows(chunks);
  std::array<BatchedTransfers, kHostListCount> lists;
  for (std::size_t list = 0; list < kHostListCount; ++list) {
    auto batched = batch(chunks[list], windows);
    if (!batched) return std::unexpected(batched.error());
    lists[list] = std::move(*batched);
  }
  for (BatchedTransfers& list : lists) {
    if (auto checked = stage_and_check(list.phases); !checked) return std::unexpected(checked.error());
  }

  HostPackagePlan out;
  if (auto planned = plan_host_tiles(lists, tile_count, code_base, data_ranges, out); !planned) {
    return std::unexpected(planned.error());
  }
  // Moves slices and batch ends out of the lists, which nothing reads afterwards.
  auto calls = host_calls(lists);
  if (!calls) return std::unexpected(calls.error());
  auto pages = host_pages(windows.size());
  if (!pages) return std::unexpected(pages.error());
  out.exchange = zur_package::HostExchange{
      .initial_mark = INITIAL_MARK,
      .command_page = COMMAND_PAGE,
      .command_offset = 0,
      .pages = std::move(*pages),
      .attached_pages = {COMMAND_PAGE, WINDOW_PAGE},
      .calls = std::move(*calls),
  };
  out.staging_address = STAGING_ADDRESS;
  return out;
}

}  // namespace zur_codegen::host
