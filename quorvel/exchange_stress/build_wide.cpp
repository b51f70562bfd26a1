/*
 * Builds a stress package in which one source tile sends a paired 64-bit multicast to a run of
 * receiver tiles, once for each selected cell of a 16-case matrix of memory regions and elements.
 * build_wide checks the options, then drives a WideBuild: the join phase first, the cases in
 * ascending order, and finish once at the end. Each case encodes its own phase, places its rows at
 * a shared cursor and adds a step to every tile's program. Loaded data, expected readback and
 * transfer records gather alongside until finish moves them into the package.
 */
#include "quorvel/exchange_stress/build_wide.hpp"

#include <algorithm>
#include <array>
#include <iostream>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quorvel/exchange_stress/readback_bindings.hpp"
#include "quorvel/exchange_stress/receive_address_patch.hpp"
#include "quorvel/exchange_stress/tile_steps.hpp"
#include "quorvel/integer_conversion.hpp"
#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-codegen/package/tile_program/build_tile_program_package.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"
#include "zur-common/debug.hpp"
#include "zur-exchange/phase_program_builder.hpp"
#include "zur-exchange/row_patching.hpp"
#include "zur-exchange/topology.hpp"

namespace quorvel::exchange_stress {
namespace {

using zur_codegen::package::tile_program::TileProgramData;
using zur_exchange::ExchangeError;
using WideTileRows = std::vector<std::optional<std::vector<std::uint32_t>>>;

constexpr std::uint32_t kWideMatrixCases = 16;
constexpr std::uint32_t kWideMinWords = 128;
// Twice the largest transfer: W / 2 paired items still fit one transfer.
constexpr std::uint32_t kWideMaxWords = 2 * zur_exchange::kMaxTransferWords;
// The join row takes three words, 0x5C000 up to 0x5C00C; the next 8-byte boundary is 0x5C010,
// where the case rows begin.
constexpr std::uint32_t kWideJoinRow = 0x5C000;
constexpr std::uint32_t kWideFirstCaseRow = 0x5C010;
// Tile data starts here, so no case row may reach it.
constexpr std::uint32_t kWideRowLimit = 0x60000;
constexpr std::uint32_t kWideSync = 0x41800003;
// Opens with the same sync word that encode_wide_phase puts before each case row, so idle tiles
// and transferring tiles start a phase alike.
const std::vector<std::uint32_t> kWideIdleRow = {kWideSync, 0x40A00000, 0x43A00000};

struct WideRegion {
  const char* name;
  std::uint32_t source_base;
  std::uint32_t destination_base;
};

// Indexed by case number / 4, so the order of the entries fixes which cases use which region.
constexpr std::array<WideRegion, 4> kWideRegions = {{{"standard->standard", 0x65000, 0x60000},
                                                     {"interleaved->interleaved", 0x88000, 0x98000},
                                                     {"standard->interleaved", 0x65000, 0x98000},
                                                     {"interleaved->standard", 0x88000, 0x60000}}};

// Interleaved SRAM from 0x80000 is built of larger elements.
std::uint32_t memory_element_bytes(std::uint32_t address) { return address >= 0x80000 ? 0x8000 : 0x4000; }

// One cell of the matrix with P payload bytes: cases 8..15 place their blocks
// one payload further in, behind those of cases 0..7.
struct WideCase {
  std::uint32_t index = 0;
  const WideRegion* region = nullptr;
  std::uint32_t source_element = 0;
  std::uint32_t destination_element = 0;
  std::uint32_t source_address = 0;
  std::uint32_t destination_address = 0;
  bool fits = false;
};

// Splits the case number into bits: n / 4 picks the region, bit 1 the source element, bit 0 the
// destination element. With 0x400 payload bytes, case 13 takes region 3, source element 0,
// destination element 1 and the second slot, giving source 0x88400 and destination 0x64400.
WideCase wide_case(std::uint32_t n, std::uint32_t payload_bytes) {
  WideCase c;
  c.index = n;
  c.region = &kWideRegions[n / 4];
  c.source_element = (n >> 1) & 1;
  c.destination_element = n & 1;
  const std::uint32_t half = n / 8;
  const std::uint32_t source_element_bytes = memory_element_bytes(c.region->source_base);
  const std::uint32_t destination_element_bytes = memory_element_bytes(c.region->destination_base);
  c.source_address = c.region->source_base + c.source_element * source_element_bytes + half * payload_bytes;
  c.destination_address =
      c.region->destination_base + c.destination_element * destination_element_bytes + half * payload_bytes;
  // The smaller element sets the limit, and the second slot needs room for two payloads. That
  // allows 4096 words in cases 0..3, 8192 in cases 4..7 and 2048 in cases 8..15, so a payload that
  // passes check_wide_payload can still be refused here.
  c.fits = (half + 1) * payload_bytes <= std::min(source_element_bytes, destination_element_bytes);
  return c;
}

// Clamps to 0xFFFF instead of wrapping, so an oversized receiver range can't turn into a small one
// that passes the tile checks.
std::uint16_t saturating_u16(std::uint32_t value) { return static_cast<std::uint16_t>(std::min(value, 0xFFFFU)); }

std::expected<void, zur_common::Error> check_wide_options(const WideStressOptions& o) {
  using zur_common::Error;
  if (o.active_tiles < 4) return std::unexpected(Error::msg("the paired 64-bit exchange matrix requires at least four active tiles"));
  // Summed in 64 bits so that a huge case count can't wrap past the test. First case 12 with 4
  // cases ends at 16 and passes; 5 cases would end at 17 and are refused.
  const std::uint64_t last = std::uint64_t{o.first_case} + o.cases;
  if (o.first_case >= kWideMatrixCases || o.cases == 0 || last > kWideMatrixCases) {
    return std::unexpected(Error::msg("the paired 64-bit exchange matrix selects cases from 0..16"));
  }
  // Bit 0 stands for the first tile of each receiver pair and bit 1 for the second. A mask of 0 is
  // accepted and drops every receiver's row.
  if (o.receiver_mask > 3) return std::unexpected(Error::msg("paired 64-bit receiver mask must fit in two bits"));
  // Receivers are the half-open range from first_destination to end: first 4 with 3 pairs gives
  // tiles 4 to 9. The WideBuild constructor repeats this formula, so the two must change together.
  const std::uint16_t end = saturating_u16(std::uint32_t{o.first_destination} + saturating_u16(2U * o.pairs));
  // Flipping the low bit pairs tiles 6 and 7, for example. An even first_destination keeps whole
  // pairs in the receiver range, and neither the source nor its partner may lie inside it.
  const std::uint16_t partner = o.source ^ 1;
  const auto receives = [&](std::uint16_t t) { return t >= o.first_destination && t < end; };
  if (o.pairs == 0 || o.source >= o.active_tiles || partner >= o.active_tiles || o.first_destination % 2 != 0 ||
      end > o.active_tiles || receives(o.source) || receives(partner)) {
    return std::unexpected(Error::msg("paired 64-bit diagnostic has invalid source or receiver-pair tiles"));
  }
  return {};
}

// The count must be even because run_case halves it into 64-bit items, and an odd word would be
// lost.
std::expected<void, zur_common::Error> check_wide_payload(std::uint32_t words) {
  if (words < kWideMinWords || words % 2 != 0 || words > kWideMaxWords) {
    return std::unexpected(zur_common::Error::msg("paired 64-bit exchange payload must contain 128..=8296 even u32 words"));
  }
  return {};
}

struct WidePhase {
  WideTileRows programs;
  zur_exchange::PhaseTransferTiming timing;
};

// The case's paired multicast scheduled alone in its phase, each present
// row opened with the phase sync.
std::expected<WidePhase, ExchangeError> encode_wide_phase(const zur_exchange::Topology& topology,
                                                          std::uint16_t tile_count, const WideCase& c,
                                                          std::uint16_t source,
                                                          const std::vector<std::uint16_t>& receivers,
                                                          std::uint32_t items) {
  auto plan = topology.paired_multicast(source, receivers, items);
  if (!plan) return std::unexpected(plan.error());
  // Both addresses are patched into the plan's rows before prepare() is called on it, since the
  // builder works from the prepared form.
  if (auto patched = zur_exchange::patch_sender_address(plan->sender, c.source_address); !patched) {
    return std::unexpected(patched.error());
  }
  // One check serves all receivers, as they share the destination address: it must be word aligned
  // and no higher than 0xFFFFC.
  if (!plan->receivers.empty() && (c.destination_address % 4 != 0 || c.destination_address > 0xFFFFC)) {
    return std::unexpected(ExchangeError::address(c.destination_address));
  }
  for (auto& row : plan->receivers) {
    if (auto patched = patch_receive_address(row, c.destination_address); !patched) {
      return std::unexpected(patched.error());
    }
  }
  // A fresh builder for each case keeps earlier transfers from influencing this one's offset,
  // which is searched for from 0.
  zur_exchange::PhaseProgramBuilder builder(tile_count);
  auto partner = topology.paired_logical(source);
  if (!partner) return std::unexpected(partner.error());
  // The source's partner joins the transfer too, so the builder must account for it beside the
  // source and the receivers.
  const std::vector<std::uint16_t> partners = {*partner};
  auto prepared = plan->prepare();
  if (!prepared) return std::unexpected(prepared.error());
  auto offset = builder.earliest_transfer_offset(source, partners, receivers, *prepared, items, 0);
  if (!offset) return std::unexpected(offset.error());
  auto timing = builder.append_transfer_at(source, partners, receivers, *prepared, *offset, items);
  if (!timing) return std::unexpected(timing.error());
  auto finished = builder.finish();
  if (!finished) return std::unexpected(finished.error());
  // The sync word goes in after the timing was taken, so the timing does not count it. Tiles
  // without a program stay empty here; run_case decides whether they get an idle row.
  for (auto& program : finished->programs) {
    if (program) program->insert(program->begin(), kWideSync);
  }
  return WidePhase{std::move(finished->programs), std::move(*timing)};
}

// What a receiver writes to its pair registers before the row when the
// configuration is explicit: the sender's partner and whether the sender
// reaches this receiver before its own partner (1) or after it (2).
struct WidePairing {
  std::uint16_t sender_partner = 0;
  std::uint8_t order = 0;
};

std::expected<WidePairing, ExchangeError> explicit_pairing(const zur_exchange::Topology& topology,
                                                           std::uint16_t receiver, std::uint16_t source) {
  const auto physical = topology.physical(source);
  if (!physical) return std::unexpected(ExchangeError::tile(source));
  auto early = topology.paired_receiver_is_early(receiver, source);
  if (!early) return std::unexpected(early.error());
  // Here the partner is a physical tile number, found by flipping bit 1 (physical 5 gives 7),
  // unlike the logical partner in check_wide_options, which flips bit 0.
  return WidePairing{.sender_partner = static_cast<std::uint16_t>(*physical ^ 2), .order = *early ? std::uint8_t{1}
                                                                                                  : std::uint8_t{2}};
}

// The words at the largest end the row occupies.
std::expected<std::uint32_t, zur_common::Error> wide_row_end(std::uint32_t start, const WideTileRows& programs) {
  // The longest program sets the end for all tiles, since they share one start address. With 20
  // words at 0x5C010 the end is 0x5C060; with no programs at all it equals the start.
  std::size_t longest = 0;
  for (const auto& program : programs) {
    if (program) longest = std::max(longest, program->size());
  }
  const auto bytes = zur_common::checked_mul<std::uint64_t>(longest, 4);
  const auto end = bytes ? zur_common::checked_add<std::uint64_t>(*bytes, start) : std::nullopt;
  if (!end) return std::unexpected(zur_common::Error::msg("out of range integral type conversion attempted"));
  return convert_integer<std::uint32_t>(*end);
}

// Gathers the package piece by piece. Call join_phase, then run_case for each case, then finish; a
// run_case that fails may leave some tiles with one step more than others, so the build must be
// dropped.
class WideBuild {
 public:
  WideBuild(const WideStressOptions& options, zur_exchange::Topology topology, std::uint16_t tile_count)
      : options_(options), topology_(std::move(topology)), tile_count_(tile_count), programs_(tile_count) {
    payload_.resize(options.max_words);
    // The multiplier is odd and the product wraps at 32 bits, so no two payload words are equal
    // and a shifted or swapped word shows up in the comparison. Word 0 is 0x64000000 and word 1 is
    // 0xFA3779B9.
    for (std::uint32_t i = 0; i < options.max_words; ++i) payload_[i] = (i * 0x9E3779B9U) ^ 0x64000000U;
    payload_bytes_ = word_bytes(payload_);
    const std::uint16_t end =
        saturating_u16(std::uint32_t{options.first_destination} + saturating_u16(2U * options.pairs));
    for (std::uint32_t r = options.first_destination; r < end; ++r) receivers_.push_back(static_cast<std::uint16_t>(r));
    for (std::uint16_t t = 0; t < tile_count; ++t) programs_[t].tile = t;
  }

  // Gives every tile, not just the active ones, the idle row as its first step. It must precede
  // the cases, whose steps preserve the bases this one leaves.
  void join_phase() {
    StressRow row{.case_index = std::nullopt, .programs = {}, .start = kWideJoinRow, .end = kWideJoinRow + 12};
    for (std::uint16_t t = 0; t < tile_count_; ++t) {
      auto step = exchange_row_step(kWideIdleRow, kWideJoinRow, true);
      std::get<zur_codegen::tile::ExchangeStep>(step.value).leading_sync = true;
      programs_[t].steps.push_back(std::move(step));
      row.programs.emplace(t, kWideIdleRow);
    }
    rows_.push_back(std::move(row));
  }

  std::expected<void, zur_common::Error> run_case(std::uint32_t n) {
    const std::uint32_t payload_bytes = 4 * options_.max_words;
    const WideCase c = wide_case(n, payload_bytes);
    if (!c.fits) {
      return std::unexpected(
          zur_common::Error::msg("paired exchange bank matrix payloads do not fit within their selected memory elements"));
    }
    const std::uint32_t items = options_.max_words / 2;
    auto phase = encode_wide_phase(topology_, tile_count_, c, options_.source, receivers_, items);
    if (!phase) return std::unexpected(zur_common::chain_of(phase.error()));
    WideTileRows& rows = phase->programs;
    // Masking comes after encoding, so the schedule and its timing still cover all receivers and
    // only the rows go. Because the range starts on an even tile, mask 1 keeps the even receivers
    // and mask 2 the odd ones.
    for (std::size_t j = 0; j < receivers_.size(); ++j) {
      if ((options_.receiver_mask & (1U << (j % 2))) == 0) rows[receivers_[j]].reset();
    }
    // Has to follow the masking: a receiver dropped above then gets the idle row, whereas in the
    // reverse order it would be left with none.
    if (options_.all_active) {
      for (auto& program : rows) {
        if (!program) program = kWideIdleRow;
      }
    }
    // Measured after the idle rows are filled in, because they can count towards the longest
    // program. A row ending exactly at the limit is still accepted.
    auto end = wide_row_end(cursor_, rows);
    if (!end) return std::unexpected(end.error());
    if (*end > kWideRowLimit) return std::unexpected(zur_common::Error::msg("paired exchange rows exceed the diagnostic row region"));
    StressRow row{.case_index = n, .programs = {}, .start = cursor_, .end = *end};
    for (std::uint16_t t = 0; t < tile_count_; ++t) {
      if (rows[t]) row.programs.emplace(t, *rows[t]);
    }
    rows_.push_back(std::move(row));
    if (auto stepped = append_case_steps(rows); !stepped) return stepped;
    add_case_data(c);
    // Records every receiver, including those whose rows the mask removed, all at the same
    // destination address.
    transfers_.push_back(Transfer{.destinations = receivers_,
                                  .addresses = std::vector<std::uint32_t>(receivers_.size(), c.destination_address),
                                  .timing = std::move(phase->timing),
                                  .case_index = n,
                                  .address = c.source_address,
                                  .words = options_.max_words,
                                  .requested_offset = 0,
                                  .encoded_offset = 0,
                                  .source = options_.source});
    std::cerr << fmt::format(
                     "exchangeWide case={} region={} sourceElement={} destinationElement={} source={} destinations={}\n",
                     n, c.region->name, c.source_element, c.destination_element, options_.source,
                     zur_common::debug_string(receivers_))
              << std::flush;
    // Rounds up to the next 8-byte boundary for the following case: 0x5C064 becomes 0x5C068, while
    // 0x5C060 stays.
    cursor_ = (*end + 7) & ~7U;
    return {};
  }

  // Call once, after the last case: the collected vectors are moved into the result. The bindings
  // are derived from expected_ first, while it still holds its spans.
  std::expected<StressPackage, zur_common::Error> finish(const zur_elf::Toolchain& toolchain,
                                                         const std::filesystem::path& runtime_source) {
    auto bindings = readback_bindings(expected_, topology_);
    if (!bindings) return std::unexpected(bindings.error());
    auto application = zur_codegen::package::tile_program::build_tile_program_package(programs_, data_, *bindings,
                                                                                      toolchain, runtime_source);
    if (!application) return std::unexpected(zur_common::chain_of(application.error()));
    return StressPackage{.application = std::move(*application),
                         .transfers = std::move(transfers_),
                         .rows = std::move(rows_),
                         .expected = std::move(expected_),
                         .active_tiles = options_.active_tiles};
  }

 private:
  bool is_receiver(std::uint16_t t) const { return std::ranges::find(receivers_, t) != receivers_.end(); }

  // The bases stay as the join phase left them: the rows carry absolute
  // addresses.
  std::expected<void, zur_common::Error> append_case_steps(const WideTileRows& rows) {
    // A tile without a row still gets a step, holding the inactive program, so all tiles keep the
    // same number of steps and case k stays at the same position in each.
    for (std::uint16_t t = 0; t < tile_count_; ++t) {
      const bool present = rows[t].has_value();
      auto step = exchange_row_step(present ? *rows[t] : zur_codegen::exchange::inactive_exchange_program(), cursor_,
                                    present);
      auto& exchange = std::get<zur_codegen::tile::ExchangeStep>(step.value);
      exchange.leading_sync = present;
      exchange.preserve_bases = true;
      // Applies to any receiver with a row, which includes a masked one that all_active gave the
      // idle row.
      if (options_.explicit_config && present && is_receiver(t)) {
        auto pairing = explicit_pairing(topology_, t, options_.source);
        if (!pairing) return std::unexpected(zur_common::chain_of(pairing.error()));
        exchange.control_a1 = pairing->sender_partner;
        exchange.control_a3 = pairing->order;
      }
      programs_[t].steps.push_back(std::move(step));
    }
    return {};
  }

  // Blocks two cases share get their data and their span once.
  void add_case_data(const WideCase& c) {
    const std::uint16_t source = options_.source;
    // Cases that differ only in the destination element, such as 0 and 1, read the same source
    // block; cases 0 and 2 likewise write the same destination block.
    if (loaded_.insert({source, c.source_address}).second) {
      data_.push_back({.bytes = payload_bytes_, .address = c.source_address, .tile = source});
    }
    // The source block is checked as well, which shows whether the run left the sent data intact.
    if (options_.validate && checked_.insert({source, c.source_address}).second) {
      expected_.push_back({.tile = source, .address = c.source_address, .words = payload_});
    }
    for (std::size_t j = 0; j < receivers_.size(); ++j) {
      const std::uint16_t r = receivers_[j];
      // Receiver blocks are loaded with zeros, masked receivers included, so the payload expected
      // at readback does not come from this load.
      if (loaded_.insert({r, c.destination_address}).second) {
        data_.push_back(
            {.bytes = std::vector<std::uint8_t>(payload_bytes_.size(), 0), .address = c.destination_address, .tile = r});
      }
      // The same test by position as in run_case. Masked receivers get no expected span, since
      // without a transfer row they are not meant to take the payload.
      const bool kept = (options_.receiver_mask & (1U << (j % 2))) != 0;
      if (options_.validate && kept && checked_.insert({r, c.destination_address}).second) {
        expected_.push_back({.tile = r, .address = c.destination_address, .words = payload_});
      }
    }
  }

  // Held by reference, so the caller's options must outlive this object.
  const WideStressOptions& options_;
  zur_exchange::Topology topology_;
  std::uint16_t tile_count_;
  std::vector<std::uint32_t> payload_;
  std::vector<std::uint8_t> payload_bytes_;
  std::vector<std::uint16_t> receivers_;
  // Indexed by tile number, one entry for each tile of the topology.
  std::vector<zur_codegen::tile::TileProgram> programs_;
  std::vector<TileProgramData> data_;
  std::vector<StressRow> rows_;
  std::vector<ExpectedSpan> expected_;
  std::vector<Transfer> transfers_;
  // Tile and address pairs already given data; checked_ does the same for expected spans. They are
  // separate because a block can be loaded without being checked.
  std::set<std::pair<std::uint16_t, std::uint32_t>> loaded_;
  std::set<std::pair<std::uint16_t, std::uint32_t>> checked_;
  // Start address of the next case row, advanced only when a case succeeds.
  std::uint32_t cursor_ = kWideFirstCaseRow;
};

}  // namespace

std::expected<StressPackage, zur_common::Error> build_wide(const WideStressOptions& options,
                                                           const zur_elf::Toolchain& toolchain,
                                                           const std::filesystem::path& runtime_source) {
  if (auto valid = check_wide_options(options); !valid) return std::unexpected(valid.error());
  auto topology = zur_exchange::Topology::z600();
  auto tile_count = convert_integer<std::uint16_t>(topology.tile_count());
  if (!tile_count) return std::unexpected(tile_count.error());
  // Must pass before WideBuild is made, as its constructor sizes the payload from max_words.
  if (auto valid = check_wide_payload(options.max_words); !valid) return std::unexpected(valid.error());
  WideBuild state(options, std::move(topology), *tile_count);
  state.join_phase();
  // check_wide_options has bounded this sum by 16, so it can't wrap. The first failing case ends
  // the build and no partial package is returned.
  for (std::uint32_t n = options.first_case; n < options.first_case + options.cases; ++n) {
    if (auto ran = state.run_case(n); !ran) return std::unexpected(ran.error());
  }
  return state.finish(toolchain, runtime_source);
}

}  // namespace quorvel::exchange_stress
