/*
 * Builds one fixed package in which tile 0 multicasts 16 words to tiles 1 and 2 while every tile
 * runs a row that records two address registers before and after the exchange words. The phase is
 * encoded first, then each tile's words are wrapped in the recording prefix and suffix and turned
 * into a one-step tile program. The three tiles of the transfer also get initial memory and the
 * words they should hold afterwards. Those expected spans become readback bindings, which go with
 * the programs and data to the package builder.
 */
#include "quorvel/exchange_stress/delta/build.hpp"

#include <algorithm>
#include <array>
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

namespace quorvel::exchange_stress::delta {
namespace {

using zur_codegen::package::tile_program::TileProgramData;
using zur_exchange::ExchangeError;

constexpr std::uint16_t kDeltaSender = 0;
constexpr std::array<std::uint16_t, 2> kDeltaReceivers = {1, 2};
constexpr std::uint32_t kDeltaWords = 16;
// The block is larger than the transfer: 256 words are laid down at the send address, of which
// only the first 16 are sent.
constexpr std::uint32_t kDeltaPayloadWords = 256;
constexpr std::uint32_t kDeltaSendAddress = 0x65000;
constexpr std::uint32_t kDeltaReceiveAddress = 0x60000;
constexpr std::uint32_t kDeltaRecordAddress = 0x70000;
// Shared by every tile's row. The receive block begins 0x4000 bytes higher, so a row has to stay
// within 4096 words to keep clear of it.
constexpr std::uint32_t kDeltaRowAddress = 0x5C000;
// The preset both address registers get before the transfer; any value the
// transfer cannot leave behind would do.
constexpr std::uint32_t kDeltaPreset = 8;

// Sync, preset 0xA2 and 0xA8 to 8 through register 0, point register 1 at
// the record block, record both registers, and one idle cycle before the
// exchange words so the recording stores settle first.
constexpr std::array<std::uint32_t, 10> kDeltaPrefix = {0x41800003, 0x19000008, 0x430080A2, 0x430080A8, 0x19170000,
                                                       0x410000A2, 0x4F10F000, 0x410000A8, 0x4F10F001, 0x40A00000};
// Record both registers again into words 2 and 3, then return.
constexpr std::array<std::uint32_t, 5> kDeltaSuffix = {0x410000A2, 0x4F10F002, 0x410000A8, 0x4F10F003, 0x43A00000};

std::vector<std::uint32_t> delta_payload() {
  std::vector<std::uint32_t> words(kDeltaPayloadWords);
  // Each word carries its own index in the low bits, for example word 3 is 0x12340003, so a
  // shifted or swapped word differs from the expected one.
  for (std::uint32_t j = 0; j < kDeltaPayloadWords; ++j) words[j] = 0x12340000U + j;
  return words;
}

// The one phase: tile 0 multicasts 16 words from the send address to the
// receive address of tiles 1 and 2.
std::expected<zur_exchange::PhasePrograms, ExchangeError> encode_delta_phase(const zur_exchange::Topology& topology,
                                                                             std::uint16_t tile_count) {
  auto plan = topology.multicast(kDeltaSender, kDeltaReceivers, kDeltaWords, 0);
  if (!plan) return std::unexpected(plan.error());
  // Both address patches go into the plan's rows before prepare() turns the plan into the form the
  // builder takes.
  if (auto patched = zur_exchange::patch_sender_address(plan->sender, kDeltaSendAddress); !patched) {
    return std::unexpected(patched.error());
  }
  for (auto& row : plan->receivers) {
    if (auto patched = patch_receive_address(row, kDeltaReceiveAddress); !patched) {
      return std::unexpected(patched.error());
    }
  }
  auto prepared = plan->prepare();
  if (!prepared) return std::unexpected(prepared.error());
  zur_exchange::PhaseProgramBuilder builder(tile_count);
  // The builder names the earliest offset for this transfer and the append below uses exactly that
  // offset, so both calls must describe the same sender, receivers and word count.
  auto offset = builder.earliest_transfer_offset(kDeltaSender, {}, kDeltaReceivers, *prepared, kDeltaWords, 0);
  if (!offset) return std::unexpected(offset.error());
  auto appended = builder.append_transfer_at(kDeltaSender, {}, kDeltaReceivers, *prepared, *offset, kDeltaWords);
  if (!appended) return std::unexpected(appended.error());
  return builder.finish();
}

// The recording row around a tile's plan words, whose RETURN the suffix
// replaces.
std::vector<std::uint32_t> recording_row(const std::vector<std::uint32_t>& plan_words) {
  std::vector<std::uint32_t> row(kDeltaPrefix.begin(), kDeltaPrefix.end());
  // Dropping the last plan word keeps the row from returning before the suffix has recorded the
  // registers. A plan of n words gives 10 + (n - 1) + 5 = n + 14 row words. The empty test is
  // needed because end() - 1 on an empty vector is undefined.
  if (!plan_words.empty()) row.insert(row.end(), plan_words.begin(), plan_words.end() - 1);
  row.insert(row.end(), kDeltaSuffix.begin(), kDeltaSuffix.end());
  return row;
}

// The 16 words a receiver should end up with; the payload must hold at least that many.
std::vector<std::uint32_t> payload_prefix(const std::vector<std::uint32_t>& payload) {
  return {payload.begin(), payload.begin() + kDeltaWords};
}

}  // namespace

std::expected<StressPackage, zur_common::Error> build(const zur_elf::Toolchain& toolchain,
                                                      const std::filesystem::path& runtime_source) {
  const auto topology = zur_exchange::Topology::z600();
  // Tiles are numbered with 16 bits here, so the count has to fit before it can bound the loop
  // below.
  auto tile_count = convert_integer<std::uint16_t>(topology.tile_count());
  if (!tile_count) return std::unexpected(tile_count.error());
  auto phase = encode_delta_phase(topology, *tile_count);
  if (!phase) return std::unexpected(zur_common::chain_of(phase.error()));

  const std::vector<std::uint32_t> payload = delta_payload();
  // Where the address registers should stand after 16 words of 4 bytes: 0x65000 + 64 = 0x65040 for
  // the sender and 0x60040 for a receiver.
  const std::uint32_t send_end = kDeltaSendAddress + 4 * kDeltaWords;
  const std::uint32_t receive_end = kDeltaReceiveAddress + 4 * kDeltaWords;
  std::vector<zur_codegen::tile::TileProgram> programs(*tile_count);
  std::vector<TileProgramData> data;
  std::vector<ExpectedSpan> expected;
  StressRow row{.case_index = 0, .programs = {}, .start = kDeltaRowAddress, .end = kDeltaRowAddress};
  std::size_t longest = 0;
  for (std::uint16_t t = 0; t < *tile_count; ++t) {
    const auto& plan_words = phase->programs[t];
    // A tile without a program in the phase still gets a full recording row, built around the
    // inactive exchange program.
    auto words = recording_row(plan_words ? *plan_words : zur_codegen::exchange::inactive_exchange_program());
    longest = std::max(longest, words.size());
    // Has to come before the move below, which leaves words without its contents.
    row.programs.emplace(t, words);
    programs[t].tile = t;
    auto step = exchange_row_step(std::move(words), kDeltaRowAddress, true);
    // The row opens with the prefix's own sync word. std::get throws if the step does not hold an
    // ExchangeStep.
    std::get<zur_codegen::tile::ExchangeStep>(step.value).leading_sync = true;
    programs[t].steps.push_back(std::move(step));
    // Tiles from 3 up run their row but get no initial data and have no expected words.
    if (t >= 3) continue;
    // All three tiles start with the payload at the send address and zeros at the receive address,
    // so payload words found in a receive block cannot be left over from the initial data there.
    data.push_back({.bytes = word_bytes(payload), .address = kDeltaSendAddress, .tile = t});
    data.push_back({.bytes = std::vector<std::uint8_t>(4 * kDeltaPayloadWords, 0), .address = kDeltaReceiveAddress,
                    .tile = t});
    data.push_back({.bytes = std::vector<std::uint8_t>(16, 0), .address = kDeltaRecordAddress, .tile = t});
    if (t == kDeltaSender) {
      // Words 0 and 1 are 0xA2 and 0xA8 before the exchange, words 2 and 3 the same pair after it.
      // On the sender only 0xA8 moves, to send_end; on a receiver only 0xA2 moves, to receive_end.
      expected.push_back({.tile = t,
                          .address = kDeltaRecordAddress,
                          .words = {kDeltaPreset, kDeltaPreset, kDeltaPreset, send_end}});
    } else {
      expected.push_back({.tile = t, .address = kDeltaReceiveAddress, .words = payload_prefix(payload)});
      expected.push_back({.tile = t,
                          .address = kDeltaRecordAddress,
                          .words = {kDeltaPreset, kDeltaPreset, receive_end, kDeltaPreset}});
    }
  }
  // The end covers the longest row of any tile, in bytes: 20 words would give 0x5C000 + 80 =
  // 0x5C050. An overflow in the cast or in the sum yields the same error.
  auto end = zur_common::checked_cast<std::uint32_t>(4 * longest);
  if (end) end = zur_common::checked_add(kDeltaRowAddress, *end);
  if (!end) return std::unexpected(zur_common::Error::msg("out of range integral type conversion attempted"));
  row.end = *end;

  // Reads the expected spans, so it has to run before they are moved into the result.
  auto bindings = readback_bindings(expected, topology);
  if (!bindings) return std::unexpected(bindings.error());
  auto application = zur_codegen::package::tile_program::build_tile_program_package(programs, data, *bindings,
                                                                                    toolchain, runtime_source);
  if (!application) return std::unexpected(zur_common::chain_of(application.error()));
  return StressPackage{.application = std::move(*application),
                       .transfers = {},
                       .rows = {std::move(row)},
                       .expected = std::move(expected),
                       .active_tiles = 3};
}

}  // namespace quorvel::exchange_stress::delta
