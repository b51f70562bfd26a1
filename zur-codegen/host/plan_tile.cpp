/*
 * Lays out what one tile needs for the host phases: programs one after another in the code region,
 * descriptor tables and control blocks in the tile's free data ranges. The shared idle program
 * comes first, and phases without work for the tile just point to it. For the others a program is
 * assembled and placed, then its descriptor table, then the control block that holds the table's
 * address, and last the call that ties program and block together. The code cursor, the arena and
 * the map of stored tables carry over from phase to phase.
 */
#include "zur-codegen/host/plan_tile.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "zur-codegen/host/data_arena.hpp"
#include "zur-codegen/host/host_addresses.hpp"
#include "zur-codegen/host/host_phase_control.hpp"
#include "zur-codegen/host/words.hpp"
#include "zur-codegen/host/xreq_targets.hpp"
#include "zur-common/checked.hpp"
#include "zur-exchange/host_packets.hpp"
#include "zur-exchange/host_programs.hpp"

namespace zur_codegen::host {

namespace {


// A host program of one active phase and the descriptor words it sends.
struct HostPhaseOperation {
  std::vector<std::uint32_t> program;
  std::vector<std::uint32_t> descriptors;
};

// Descriptor tables already stored on the tile, by content.
using DescriptorTables = std::map<std::vector<std::uint32_t>, std::uint32_t>;

HostPlanError host_plan_address_overflow() { return HostPlanError::invalid("host plan address overflow"); }
HostPlanError host_data_size_overflow() { return HostPlanError::invalid("host data size overflow"); }

// Programs start 8-byte aligned.
std::expected<std::uint32_t, HostPlanError> align_host_code(std::uint32_t cursor) {
  // Above 0xFFFFFFF8 adding 7 would wrap to a low address. A cursor of 0x4C014 becomes 0x4C018,
  // and an aligned one stays put.
  if (cursor > 0xFFFFFFF8) return std::unexpected(host_plan_address_overflow());
  return (cursor + 7) & ~std::uint32_t{7};
}

// 4 x the word count, which must fit u32.
std::expected<std::uint32_t, HostPlanError> host_byte_length(std::size_t word_count) {
  const auto count = zur_common::checked_cast<std::uint32_t>(word_count);
  const auto bytes = count ? zur_common::checked_mul(*count, std::uint32_t{4}) : std::nullopt;
  if (!bytes) return std::unexpected(HostPlanError::integer_conversion());
  return *bytes;
}

zur_package::Segment host_segment(std::uint32_t address, std::uint32_t flags, std::span<const std::uint32_t> values) {
  std::vector<std::uint8_t> data = words(values);
  const auto size = static_cast<std::uint32_t>(data.size());
  return zur_package::Segment{address, size, flags, std::move(data)};
}

// Puts the encoder's own error type into the Exchange kind, so its callers can return
// HostPlanError throughout.
template <class T>
std::expected<T, HostPlanError> from_encoder(std::expected<T, zur_exchange::ExchangeError> result) {
  if (!result) return std::unexpected(HostPlanError::exchange(result.error()));
  return std::move(*result);
}

// The target side of the tile's own chunk: its plan words and descriptors.
std::expected<HostPhaseOperation, HostPlanError> target_operation(std::uint16_t tile, const Transfer& chunk) {
  // A host-to-tile chunk arrives here with the staging buffer as its address, so its final
  // destination is not passed to the encoder and reaches the tile through the control block.
  // Sending to the host also needs a completion address.
  if (chunk.direction == Direction::TileToHost) {
    auto op = from_encoder(zur_exchange::assemble_tile_to_host_target_program(
        tile, chunk.address, chunk.host_address, chunk.length, HEADER_ADDRESS, COMPLETION_ADDRESS));
    if (!op) return std::unexpected(op.error());
    return HostPhaseOperation{std::move(op->program), std::move(op->headers)};
  }
  auto op = from_encoder(zur_exchange::assemble_host_to_tile_target_program(tile, chunk.address, chunk.host_address,
                                                                            chunk.length, HEADER_ADDRESS));
  if (!op) return std::unexpected(op.error());
  return HostPhaseOperation{std::move(op->program), std::move(op->headers)};
}

// The finished host program of an active phase. With both a chunk and
// requests, the combined program issues the requests itself and the request
// descriptors come first.
std::expected<HostPhaseOperation, HostPlanError> host_phase_operation(std::uint16_t tile, const Transfer* chunk,
                                                                          std::span<const std::uint16_t> requests) {
  std::optional<HostPhaseOperation> target;
  if (chunk != nullptr) {
    auto op = target_operation(tile, *chunk);
    if (!op) return std::unexpected(op.error());
    target = std::move(*op);
  }
  std::optional<zur_exchange::HostXreqProgram> request;
  if (!requests.empty()) {
    auto op = from_encoder(zur_exchange::assemble_host_xreq_program_for_targets(requests, REQUEST_ADDRESS));
    if (!op) return std::unexpected(op.error());
    request = std::move(*op);
  }
  // Only the target mask of the request is used here; its separate program is dropped, as the
  // wrapper is given the target program alone. Two mask words and 4 header words make a table of 6
  // with the mask in words 0-1.
  if (target && request) {
    auto program = from_encoder(zur_exchange::wrap_combined_host_operation(tile, target->program, REQUEST_ADDRESS));
    if (!program) return std::unexpected(program.error());
    std::vector<std::uint32_t> descriptors(request->target_mask.begin(), request->target_mask.end());
    descriptors.insert(descriptors.end(), target->descriptors.begin(), target->descriptors.end());
    return HostPhaseOperation{std::move(*program), std::move(descriptors)};
  }
  if (request) {
    auto program = from_encoder(zur_exchange::wrap_host_xreq_operation(tile, request->program));
    if (!program) return std::unexpected(program.error());
    return HostPhaseOperation{std::move(*program), {request->target_mask.begin(), request->target_mask.end()}};
  }
  if (target) {
    auto program = from_encoder(zur_exchange::wrap_host_target_operation(tile, target->program));
    if (!program) return std::unexpected(program.error());
    return HostPhaseOperation{std::move(*program), std::move(target->descriptors)};
  }
  // plan_tile skips phases with neither part, so this is reached only if a caller drops that
  // check.
  return std::unexpected(HostPlanError::invalid("active host phase has no work"));
}

// The address of the phase's descriptor table, stored once per distinct content.
std::expected<std::uint32_t, HostPlanError> place_descriptor_table(const std::vector<std::uint32_t>& descriptors,
                                                                       DataArena& arena, DescriptorTables& tables,
                                                                       std::vector<zur_package::Segment>& segments) {
  const auto count = zur_common::checked_cast<std::uint32_t>(descriptors.size());
  if (!count) return std::unexpected(HostPlanError::integer_conversion());
  // Keeps count * 4 within u32: 0x3FFFFFFF words are 0xFFFFFFFC bytes.
  if (*count > 0x3FFFFFFF) return std::unexpected(host_data_size_overflow());
  // Looked up before allocating, so a repeated table costs neither SRAM nor a segment.
  if (const auto known = tables.find(descriptors); known != tables.end()) return known->second;
  auto address = arena.allocate(*count * 4);
  if (!address) return std::unexpected(address.error());
  segments.push_back(host_segment(*address, HOST_DATA_FLAGS, descriptors));
  tables.emplace(descriptors, *address);
  return *address;
}

}  // namespace

std::expected<TileHostPlan, HostPlanError> plan_tile(std::uint16_t tile, std::span<const Phase> phases,
                                                         std::uint32_t code_base,
                                                         std::span<const memory::AddressRange> data_ranges) {
  const auto base = align_host_code(code_base);
  if (!base) return std::unexpected(base.error());
  DataArena arena{{data_ranges.begin(), data_ranges.end()}};
  DescriptorTables tables;
  TileHostPlan plan;
  // Placed even if the tile is active in each phase; its end is where the active programs start.
  plan.segments.push_back(host_segment(*base, HOST_PROGRAM_FLAGS, IDLE_HOST_PROGRAM));
  auto cursor = zur_common::checked_add(*base, static_cast<std::uint32_t>(sizeof(IDLE_HOST_PROGRAM)));
  if (!cursor) return std::unexpected(host_plan_address_overflow());

  for (const Phase& phase : phases) {
    // A phase lists its tiles in ascending order: every tile of the device
    // looks for its chunk in every phase, so search instead of walking.
    const auto own = std::ranges::lower_bound(phase.transfers, tile, {}, &Transfer::tile);
    // The search lands on the first tile not below the one wanted, so the id must be compared:
    // among tiles 2, 7 and 40, a search for 5 ends at 7 and means no chunk.
    const Transfer* chunk = own == phase.transfers.end() || own->tile != tile ? nullptr : &*own;
    const std::vector<std::uint16_t> requests = xreq_targets(phase.transfers, tile);
    // An idle call is still recorded, since plan_host_tiles splits the calls by phase position. It
    // takes no data space and leaves the cursor where it is.
    if (chunk == nullptr && requests.empty()) {
      plan.calls.push_back(HostPhaseCall{std::nullopt, *base, false});
      continue;
    }
    // Host packet headers carry tile ids up to 4,095 only.
    const auto beyond_packets = [](std::uint16_t t) { return t > zur_exchange::kMaxTile; };
    if ((chunk != nullptr && beyond_packets(chunk->tile)) || std::ranges::any_of(requests, beyond_packets)) {
      return std::unexpected(HostPlanError::exchange(zur_exchange::ExchangeError::host_packet()));
    }

    auto operation = host_phase_operation(tile, chunk, requests);
    if (!operation) return std::unexpected(operation.error());
    const auto program_address = align_host_code(*cursor);
    if (!program_address) return std::unexpected(program_address.error());
    const auto program_bytes = host_byte_length(operation->program.size());
    if (!program_bytes) return std::unexpected(program_bytes.error());
    plan.segments.push_back(host_segment(*program_address, HOST_PROGRAM_FLAGS, operation->program));

    const auto table = place_descriptor_table(operation->descriptors, arena, tables, plan.segments);
    if (!table) return std::unexpected(table.error());
    // The cast cannot truncate, as place_descriptor_table has already refused counts beyond
    // 0x3FFFFFFF.
    const auto descriptor_count = static_cast<std::uint32_t>(operation->descriptors.size());
    const bool staged = chunk != nullptr && chunk->staged;
    // Only a staged chunk fills in destination and length; for a tile-to-host chunk or a phase of
    // requests alone both are 0.
    const auto control = make_host_phase_control(staged ? chunk->destination : 0, descriptor_count,
                                                 !requests.empty(), staged ? chunk->length : 0, *table);
    if (!control) return std::unexpected(control.error());
    // The amount added cannot wrap by itself, because the control check above keeps the count at
    // 255 or less, at most 1,032 bytes. Each active phase counts its table in full, also when an
    // earlier one is reused: two phases sharing a 6-word table add 36 bytes each.
    const auto data_bytes = zur_common::checked_add(plan.data_bytes, descriptor_count * 4 + HOST_PHASE_CONTROL_BYTES);
    if (!data_bytes) return std::unexpected(host_data_size_overflow());
    plan.data_bytes = *data_bytes;
    const auto control_address = arena.allocate(HOST_PHASE_CONTROL_BYTES);
    if (!control_address) return std::unexpected(control_address.error());
    plan.segments.push_back(host_segment(*control_address, HOST_DATA_FLAGS, control_words(*control)));

    plan.calls.push_back(HostPhaseCall{*control_address, *program_address, true});
    // Continues from the aligned address, so the padding in front of the program is counted in;
    // adding the size to the old cursor could let the next program overlap the end of this one.
    cursor = zur_common::checked_add(*program_address, *program_bytes);
    if (!cursor) return std::unexpected(host_plan_address_overflow());
  }
  // The end of the last active program, or of the idle one when the tile has no active phase; it
  // is not rounded up.
  plan.code_end = *cursor;
  return plan;
}

}  // namespace zur_codegen::host
