/*
 * Builds a fixed package of eight cases in which tile 0 sends blocks of a known payload to one or
 * two receivers. Each case is encoded as two rows: one repeated three times with a moving source
 * base, then one with the source address patched in. Payload copies on the receivers let the tiles
 * check each block themselves, and expected spans for the final contents are bound for readback.
 * Row addresses come from a cursor that runs on across cases, so the cases must be built in order.
 */
#include "quorvel/exchange_stress/base/build.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "quorvel/exchange_stress/readback_bindings.hpp"
#include "quorvel/exchange_stress/receive_address_patch.hpp"
#include "quorvel/exchange_stress/tile_steps.hpp"
#include "quorvel/integer_conversion.hpp"
#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-codegen/package/tile_program/build_tile_program_package.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"
#include "zur-exchange/phase_program_builder.hpp"
#include "zur-exchange/row_patching.hpp"
#include "zur-exchange/topology.hpp"

namespace quorvel::exchange_stress::base {
namespace {

using zur_codegen::tile::TileAddress;
using zur_codegen::tile::TileStep;
using zur_codegen::package::tile_program::TileProgramData;
using zur_exchange::ExchangeError;

constexpr std::uint32_t kCases = 8;
// Three blocks of 128 words, one for each pass of the repeat in phase_steps; the counts must
// change together.
constexpr std::uint32_t kPayloadWords = 384;
constexpr std::uint32_t kBlockWords = 128;
constexpr std::uint32_t kBlockBytes = 4 * kBlockWords;
constexpr std::uint32_t kFirstRow = 0x5C000;

struct BaseCase {
  std::uint32_t kind = 0;
  std::vector<std::uint16_t> receivers;
  std::uint32_t source_base = 0;
  std::uint32_t destination = 0;
  std::vector<std::uint32_t> payload;
};

// The low two bits of `c` choose the transfer kind, and the upper half of the cases moves to the
// other source range. Case 6 has kind 2, source base 0x88000 + 2 × 0x600 = 0x88C00 and destination
// 0x60000 + 6 × 0x200 = 0x60C00. The steps match the sizes, 0x600 bytes for a payload and 0x200
// for a block, so neighbouring buffers do not overlap.
BaseCase base_case(std::uint32_t c) {
  BaseCase out;
  out.kind = c % 4;
  static const std::vector<std::uint16_t> kReceivers[] = {{2}, {2, 3}, {2, 3}, {0, 2}};
  out.receivers = kReceivers[out.kind];
  out.source_base = (c < 4 ? 0x65000U : 0x88000U) + out.kind * 0x600U;
  out.destination = 0x60000U + c * 0x200U;
  out.payload.resize(kPayloadWords);
  // Multiplying by an odd constant modulo 2^32 keeps the words of a case distinct, so a block sent
  // from the wrong offset does not match.
  for (std::uint32_t i = 0; i < kPayloadWords; ++i) out.payload[i] = (i * 0x9E3779B9U) ^ 0xA5310000U ^ (c * 0x10000U);
  return out;
}

struct BaseRow {
  std::uint32_t start = 0;
  std::vector<std::optional<std::vector<std::uint32_t>>> programs;
};

// One phase of one case: the transfer from tile 0 encoded, its send address
// patched (0 lets the repeat pointer relocate it), and every tile's row.
std::expected<zur_exchange::PhasePrograms, ExchangeError> encode_phase(const zur_exchange::Topology& topology,
                                                                       const BaseCase& bc, bool relocated) {
  zur_exchange::MulticastPlan plan;
  std::uint32_t items = kBlockWords;
  if (bc.kind == 0) {
    auto point = topology.point_to_point(0, bc.receivers[0], kBlockWords);
    if (!point) return std::unexpected(point.error());
    auto row = zur_exchange::finalize_point_receiver(point->receiver, *topology.physical(0));
    if (!row) return std::unexpected(row.error());
    plan = zur_exchange::MulticastPlan{.receivers = {*row}, .sender = point->sender};
  } else if (bc.kind == 2) {
    // The paired form counts in items of two words, so 64 items carry the same 128-word block.
    items = kBlockWords / 2;
    auto paired = topology.paired_multicast(0, bc.receivers, items);
    if (!paired) return std::unexpected(paired.error());
    plan = std::move(*paired);
  } else {
    auto multicast = topology.multicast(0, bc.receivers, kBlockWords, 0);
    if (!multicast) return std::unexpected(multicast.error());
    plan = std::move(*multicast);
  }
  if (auto patched = zur_exchange::patch_sender_address(plan.sender, relocated ? 0 : bc.source_base); !patched) {
    return std::unexpected(patched.error());
  }
  for (auto& row : plan.receivers) {
    if (auto patched = patch_receive_address(row, bc.destination); !patched) return std::unexpected(patched.error());
  }
  auto prepared = plan.prepare();
  if (!prepared) return std::unexpected(prepared.error());
  std::vector<std::uint16_t> partners;
  if (bc.kind == 2) {
    auto partner = topology.paired_logical(0);
    if (!partner) return std::unexpected(partner.error());
    partners.push_back(*partner);
  }
  zur_exchange::PhaseProgramBuilder builder(static_cast<std::uint16_t>(topology.tile_count()));
  // The builder is new for this phase, so the offset found belongs to a row holding this one
  // transfer. The same offset has to go to append_transfer_at.
  auto offset = builder.earliest_transfer_offset(0, partners, bc.receivers, *prepared, items, 0);
  if (!offset) return std::unexpected(offset.error());
  auto appended = builder.append_transfer_at(0, partners, bc.receivers, *prepared, *offset, items);
  if (!appended) return std::unexpected(appended.error());
  return builder.finish();
}

// Gives every tile a step for the row, with an inactive program where the tile takes no part.
// Receivers then compare the destination with their own copy of the payload, through the repeat
// pointer when relocated and at source_base otherwise.
std::vector<TileStep> phase_steps(std::uint16_t tile, const BaseCase& bc, const BaseRow& row, bool relocated) {
  const auto& words = row.programs[tile];
  TileStep exchange =
      exchange_row_step(words ? *words : zur_codegen::exchange::inactive_exchange_program(), row.start, words.has_value());
  if (relocated && tile == 0) {
    std::get<zur_codegen::tile::ExchangeStep>(exchange.value).relocated_base = TileAddress::relative(0, 0);
  }
  std::vector<TileStep> steps{std::move(exchange)};
  if (std::ranges::find(bc.receivers, tile) != bc.receivers.end()) {
    steps.push_back(routine_step("static_assert_equal_u32",
                                 {TileAddress::absolute(bc.destination),
                                  relocated ? TileAddress::relative(0, 0) : TileAddress::absolute(bc.source_base)},
                                 {kBlockWords}, TileAddress::absolute(bc.destination)));
  }
  if (!relocated) return steps;
  zur_codegen::tile::RepeatStep repeat;
  // The pointer starts at source_base and moves 512 bytes a pass, so three passes cover the 1536
  // payload bytes. Tiles outside the transfer get the repeat as well, which keeps the number of
  // row executions equal on all tiles.
  repeat.pointers = {{bc.source_base, kBlockBytes}};
  repeat.body = std::move(steps);
  repeat.count = 3;
  TileStep step{std::move(repeat), std::nullopt, std::nullopt};
  return {std::move(step)};
}

}  // namespace

std::expected<StressPackage, zur_common::Error> build(const zur_elf::Toolchain& toolchain,
                                                      const std::filesystem::path& runtime_source) {
  const auto topology = zur_exchange::Topology::z600();
  auto tile_count = convert_integer<std::uint16_t>(topology.tile_count());
  if (!tile_count) return std::unexpected(tile_count.error());
  std::vector<zur_codegen::tile::TileProgram> programs(*tile_count);
  for (std::uint16_t t = 0; t < *tile_count; ++t) programs[t].tile = t;
  std::vector<TileProgramData> data;
  std::vector<StressRow> rows;
  std::vector<ExpectedSpan> expected;
  std::uint32_t cursor = kFirstRow;

  for (std::uint32_t c = 0; c < kCases; ++c) {
    const BaseCase bc = base_case(c);
    // A set, because in kind 3 tile 0 is both sender and receiver and its payload must be placed
    // once.
    std::set<std::uint16_t> holders(bc.receivers.begin(), bc.receivers.end());
    holders.insert(0);
    for (const std::uint16_t t : holders) data.push_back({.bytes = word_bytes(bc.payload), .address = bc.source_base, .tile = t});
    for (const std::uint16_t r : bc.receivers) {
      data.push_back({.bytes = std::vector<std::uint8_t>(kBlockBytes, 0), .address = bc.destination, .tile = r});
      expected.push_back({.tile = r,
                          .address = bc.destination,
                          .words = std::vector<std::uint32_t>(bc.payload.begin(), bc.payload.begin() + kBlockWords)});
    }
    std::vector<BaseRow> phase_rows;
    // The order matters: the repeat leaves the third block at the destination, and the absolute
    // row then overwrites it with the first block, which is what `expected` holds. Index 0 of
    // phase_rows must stay the relocated row, since the step loop below tests p == 0.
    for (const bool relocated : {true, false}) {
      auto phase = encode_phase(topology, bc, relocated);
      if (!phase) return std::unexpected(zur_common::chain_of(phase.error()));
      StressRow row;
      row.case_index = c;
      row.start = cursor;
      std::size_t longest = 0;
      for (std::size_t t = 0; t < phase->programs.size(); ++t) {
        if (!phase->programs[t]) continue;
        longest = std::max(longest, phase->programs[t]->size());
        row.programs.emplace(static_cast<std::uint16_t>(t), *phase->programs[t]);
      }
      row.end = row.start + static_cast<std::uint32_t>(4 * longest);
      // Rounds up to 8 bytes: a 13-word row at 0x5C000 ends at 0x5C034 and the next starts at
      // 0x5C038.
      cursor = (row.end + 7) & ~7U;
      rows.push_back(std::move(row));
      phase_rows.push_back(BaseRow{.start = rows.back().start, .programs = std::move(phase->programs)});
    }
    for (std::uint16_t t = 0; t < *tile_count; ++t) {
      for (std::size_t p = 0; p < phase_rows.size(); ++p) {
        auto steps = phase_steps(t, bc, phase_rows[p], p == 0);
        std::ranges::move(steps, std::back_inserter(programs[t].steps));
      }
    }
  }

  auto bindings = readback_bindings(expected, topology);
  if (!bindings) return std::unexpected(bindings.error());
  auto application = zur_codegen::package::tile_program::build_tile_program_package(programs, data, *bindings,
                                                                                    toolchain, runtime_source);
  if (!application) return std::unexpected(zur_common::chain_of(application.error()));
  return StressPackage{.application = std::move(*application),
                       .transfers = {},
                       .rows = std::move(rows),
                       .expected = std::move(expected),
                       .active_tiles = 4};
}

}  // namespace quorvel::exchange_stress::base
