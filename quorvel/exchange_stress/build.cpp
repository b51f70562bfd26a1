/*
 * Turns a seed and a few limits into an exchange test package whose tiles check their own results.
 * For one case, transfer specs are chosen, each is given buffers and a payload and appended to a
 * shared phase, and the finished phase becomes a row in exchange memory. The tile programs then
 * run the rows in case order, compare what arrived with expected words stored in the tile image,
 * and wait a random time. Allocation cursors, images, reception history and the random generator
 * carry over between cases, so cases must run in ascending order and before programs and data are
 * taken out.
 */
#include "quorvel/exchange_stress/build.hpp"

#include <algorithm>
#include <iostream>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "quorvel/exchange_stress/point_plan.hpp"
#include "quorvel/exchange_stress/receive_address_patch.hpp"
#include "quorvel/exchange_stress/stress_random.hpp"
#include "quorvel/exchange_stress/tile_steps.hpp"
#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-codegen/package/tile_program/build_tile_program_package.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"
#include "zur-common/debug.hpp"
#include "zur-exchange/phase_program_builder.hpp"
#include "zur-exchange/receive_window.hpp"
#include "zur-exchange/row_patching.hpp"
#include "zur-exchange/topology.hpp"

namespace quorvel::exchange_stress {
namespace {

using zur_codegen::tile::TileAddress;
using zur_codegen::tile::TileStep;
using zur_codegen::package::tile_program::TileProgramData;
using zur_common::Error;
using zur_exchange::ExchangeError;

constexpr std::uint32_t kZ600Tiles = 1472;
constexpr std::uint32_t kImageStart = 0x60000;
// Spans the receive, source and expected regions in one block: 0x73800 − 0x60000. The second bank
// and the rows lie outside it.
constexpr std::uint32_t kImageBytes = 0x13800;
constexpr std::uint32_t kReceiveStart = 0x60000;
constexpr std::uint32_t kReceiveLimit = 0x65000;
constexpr std::uint32_t kSourceStart = 0x65000;
constexpr std::uint32_t kSourceLimit = 0x6C000;
constexpr std::uint32_t kExpectedStart = 0x6C000;
constexpr std::uint32_t kExpectedLimit = 0x73800;
constexpr std::uint32_t kSecondBankStart = 0x98000;
constexpr std::uint32_t kSecondBankLimit = 0xA0000;
constexpr std::uint32_t kFirstRow = 0x5C000;
constexpr std::uint32_t kRowLimit = 0x60000;
constexpr std::uint32_t kLoopbackWords[] = {1, 2, 51, 52, 53, 64, 65, 128, 512};

Error exchange_error(const ExchangeError& e) { return zur_common::chain_of(e); }

struct Check {
  std::uint32_t receive = 0;
  std::uint32_t expected = 0;
  std::uint32_t words = 0;
};

// What tile_programs needs of one finished phase; it outlives the builder, so the checks made
// while scheduling can follow the row in the program.
struct PhaseRecord {
  std::uint32_t start = 0;
  std::vector<std::optional<std::vector<std::uint32_t>>> programs;
  std::map<std::uint16_t, std::vector<Check>> checks;
};

// A payload that a tile will hold at `address` once its phase has run, kept so a later case can
// send it on.
struct Received {
  std::uint32_t address = 0;
  Payload payload;
};

// Holds a reference to the options, which must outlive it. The generator is shared by case
// building and tile_programs, so adding, dropping or moving a draw changes the rest of the package
// for the same seed.
class RandomBuild {
 public:
  explicit RandomBuild(const RandomStressOptions& o)
      : options_(o),
        topology_(zur_exchange::Topology::z600()),
        random_(o.seed),
        receive_(o.active_tiles, kReceiveStart),
        source_(o.active_tiles, kSourceStart),
        expected_(o.active_tiles, kExpectedStart),
        second_bank_(o.active_tiles, kSecondBankStart),
        history_(o.active_tiles) {}

  std::expected<void, Error> run_case(std::uint32_t c);
  std::vector<zur_codegen::tile::TileProgram> tile_programs();
  std::vector<TileProgramData> tile_data() const;

  std::vector<Transfer> transfers;
  std::vector<StressRow> rows;

 private:
  std::expected<std::vector<TransferSpec>, Error> case_specs(std::uint32_t c, const std::vector<std::uint16_t>& list,
                                                             bool& hub_mode);
  std::expected<void, Error> schedule(std::uint32_t c, const TransferSpec& spec, bool hub_mode,
                                      const std::vector<std::size_t>& history_at_start,
                                      zur_exchange::PhaseProgramBuilder& builder, PhaseRecord& record);
  // Creates a zero-filled image on first use, so tiles that hold no source or expected words get
  // no data.
  std::vector<std::uint8_t>& image(std::uint16_t tile) {
    auto [it, fresh] = images_.try_emplace(tile);
    if (fresh) it->second.assign(kImageBytes, 0);
    return it->second;
  }
  // Stores words low byte first. The address must lie inside the image, since the subtraction is
  // unsigned; source and expected buffers do, second-bank buffers do not.
  void write_words(std::uint16_t tile, std::uint32_t address, const Payload& payload) {
    auto& bytes = image(tile);
    for (std::uint32_t j = 0; j < payload.words; ++j) {
      const std::uint32_t w = payload_word(payload, j);
      const std::size_t at = address - kImageStart + 4ULL * j;
      for (int b = 0; b < 4; ++b) bytes[at + b] = static_cast<std::uint8_t>(w >> (8 * b));
    }
  }

  const RandomStressOptions& options_;
  zur_exchange::Topology topology_;
  StressRandom random_;
  std::vector<std::uint32_t> receive_;
  std::vector<std::uint32_t> source_;
  std::vector<std::uint32_t> expected_;
  std::vector<std::uint32_t> second_bank_;
  std::map<std::uint16_t, std::vector<std::uint8_t>> images_;
  // By tile, in order of reception. Entries are appended, so a count taken at the start of a case
  // marks off the earlier ones.
  std::vector<std::vector<Received>> history_;
  std::optional<std::vector<TransferSpec>> previous_fresh_;
  std::uint16_t hub_ = 0;
  std::uint32_t row_cursor_ = kFirstRow;
  std::vector<PhaseRecord> phases_;
};

// Chooses the transfers of one case without allocating anything. Overlap is tested first, then
// loopback; otherwise case 0 is the hub pattern and later cases are random or a repeat of the last
// fresh random list. `list` is a shuffled list of the active tiles, so taking a prefix of it picks
// random tiles.
std::expected<std::vector<TransferSpec>, Error> RandomBuild::case_specs(std::uint32_t c,
                                                                        const std::vector<std::uint16_t>& list,
                                                                        bool& hub_mode) {
  if (options_.overlap) {
    const std::uint16_t a = list[0];
    const std::uint16_t b = list[1];
    const std::uint16_t d = list[2];
    const std::uint32_t w = random_words(random_, options_.max_words);
    auto ab = point_plan(topology_, a, b, w);
    if (!ab) return std::unexpected(exchange_error(ab.error()));
    auto bd = point_plan(topology_, b, d, w);
    if (!bd) return std::unexpected(exchange_error(bd.error()));
    // A throwaway builder: it times both transfers at offset 0 and appends neither.
    zur_exchange::PhaseProgramBuilder builder(static_cast<std::uint16_t>(topology_.tile_count()));
    auto ab_prepared = ab->prepare();
    if (!ab_prepared) return std::unexpected(exchange_error(ab_prepared.error()));
    auto bd_prepared = bd->prepare();
    if (!bd_prepared) return std::unexpected(exchange_error(bd_prepared.error()));
    const std::uint16_t to_b[] = {b};
    const std::uint16_t to_d[] = {d};
    auto ab_timing = builder.transfer_timing_at(a, to_b, *ab_prepared, 0, w);
    if (!ab_timing) return std::unexpected(exchange_error(ab_timing.error()));
    auto bd_timing = builder.transfer_timing_at(b, to_d, *bd_prepared, 0, w);
    if (!bd_timing) return std::unexpected(exchange_error(bd_timing.error()));
    const std::uint32_t r = ab_timing->receiver_pointers.at(0);
    const std::uint32_t s = bd_timing->sender_start;
    // Subtracting r and s from the larger of the two lines up the start of b's receive with the
    // start of b's send without going below zero. With r = 40 and s = 25, m is 40 and the base
    // offsets are 0 and 15.
    const std::uint32_t m = std::max(r, s);
    // Nine words give lags 0, 1, 2, 4, 7 and 8; one word gives zeros, the guards preventing
    // underflow. As c % 6 has the parity of c, even cases delay b's send by the first, third or
    // fifth value and odd cases delay its receive by the others.
    const std::uint32_t sweep[] = {0, w >= 2 ? 1U : 0U, (w - 1) / 4, (w - 1) / 2, std::max(w, 2U) - 2, w - 1};
    const std::uint32_t lag = sweep[c % 6];
    const bool odd = c % 2 == 1;
    TransferSpec spec_a{.destinations = {b}, .offset = m - r + (odd ? lag : 0), .words = w, .source = a};
    TransferSpec spec_b{.destinations = {d}, .offset = m - s + (odd ? 0 : lag), .words = w, .source = b};
    if (odd) return std::vector<TransferSpec>{spec_b, spec_a};
    return std::vector<TransferSpec>{spec_a, spec_b};
  }
  // Between 2 and 8 tiles take part, capped at the active count; with at least 2 there is a tile
  // other than the source.
  const auto g = static_cast<std::size_t>(std::min<std::uint64_t>(2 + random_.uniform64(7), options_.active_tiles));
  if (options_.loopback) {
    // Halving c gives two neighbouring cases the same size, the even one received in the receive
    // region and the odd one in the second bank: cases 4 and 5 both use 51 words, or max_words if
    // that is smaller. The source is also the first destination.
    const std::uint32_t words = std::min(options_.max_words, kLoopbackWords[(c / 2) % 9]);
    return std::vector<TransferSpec>{
        {.destinations = std::vector<std::uint16_t>(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(g)),
         .offset = std::nullopt,
         .words = words,
         .source = list[0]}};
  }
  if (c == 0) {
    hub_mode = true;
    const std::uint16_t hub = list[0];
    hub_ = hub;
    const std::vector<std::uint16_t> peers(list.begin() + 1, list.begin() + static_cast<std::ptrdiff_t>(g));
    const std::size_t n = peers.size();
    auto probe = topology_.point_to_point(peers[0], hub, 1);
    if (!probe) return std::unexpected(exchange_error(probe.error()));
    auto row = zur_exchange::finalize_point_receiver(probe->receiver, *topology_.physical(peers[0]));
    if (!row) return std::unexpected(exchange_error(row.error()));
    auto timing = zur_exchange::scheduled_receiver_timing(*row, 0);
    if (!timing) return std::unexpected(exchange_error(timing.error()));
    std::uint32_t w = 0;
    // The transfer length is set to the gap between the probe's pointer and source timing values
    // if that gap is a legal length; otherwise it is random. The >= test comes before the
    // subtractions, which are unsigned.
    if (timing->pointer && *timing->pointer >= timing->source && *timing->pointer - timing->source >= 1 &&
        *timing->pointer - timing->source <= options_.max_words) {
      w = *timing->pointer - timing->source;
    } else {
      w = random_words(random_, options_.max_words);
    }
    std::vector<TransferSpec> specs;
    for (std::uint32_t i = 0; i < options_.max_transfers; ++i) {
      // Traffic alternates into and out of the hub. With three peers p0 to p2 it runs p0→hub,
      // hub→p1, p1→hub, hub→p2, p2→hub, hub→p0.
      if (i % 2 == 0) {
        specs.push_back({.destinations = {hub}, .offset = std::nullopt, .words = w, .source = peers[(i / 2) % n]});
      } else {
        specs.push_back({.destinations = {peers[((i / 2) + 1) % n]}, .offset = std::nullopt, .words = w, .source = hub});
      }
    }
    return specs;
  }
  // On a coin toss the last fresh list is used again, with new buffers from schedule. The coin is
  // drawn even when there is no such list yet, as in case 1.
  if (random_.coin() && previous_fresh_) return *previous_fresh_;
  const std::uint64_t count = 1 + random_.uniform64(options_.max_transfers);
  std::vector<TransferSpec> specs;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint16_t source = list[random_.uniform64(g)];
    std::vector<std::uint16_t> others;
    for (std::size_t j = 0; j < g; ++j) {
      if (list[j] != source) others.push_back(list[j]);
    }
    random_.shuffle(others);
    // One to three destinations, limited by the tiles left after removing the source, so a random
    // transfer does not send to itself.
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(1 + random_.uniform64(3), others.size()));
    const std::uint32_t words = random_words(random_, options_.max_words);
    specs.push_back({.destinations = std::vector<std::uint16_t>(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(k)),
                     .offset = std::nullopt,
                     .words = words,
                     .source = source});
  }
  previous_fresh_ = specs;
  return specs;
}

// Places one transfer in the phase being built: picks or creates the payload, allocates receive
// and expected buffers, patches the plan's addresses, then appends it at the earliest offset the
// builder accepts. Histories, checks and the transfer record are updated after the append has
// succeeded.
std::expected<void, Error> RandomBuild::schedule(std::uint32_t c, const TransferSpec& spec, bool hub_mode,
                                                 const std::vector<std::size_t>& history_at_start,
                                                 zur_exchange::PhaseProgramBuilder& builder, PhaseRecord& record) {
  // Only payloads received in earlier cases may be forwarded: within one
  // phase nothing orders a forwarding send after the receive that fills it.
  const std::size_t forwardable = history_at_start[spec.source];
  std::optional<Received> forwarded;
  if (!options_.loopback && !hub_mode && forwardable > 0 && random_.quarter()) {
    // The snapshot count bounds the draw, so entries added by this phase are out of reach.
    forwarded = history_[spec.source][random_.uniform64(forwardable)];
  }
  Payload payload;
  std::uint32_t source_address = 0;
  if (forwarded) {
    payload = forwarded->payload;
    source_address = forwarded->address;
  } else {
    auto allocated = allocate(source_, spec.source, 4 * spec.words, kSourceLimit, random_);
    if (!allocated) return std::unexpected(allocated.error());
    source_address = *allocated;
    payload = Payload{.destinations = spec.destinations, .case_index = c, .words = spec.words, .source = spec.source};
    write_words(spec.source, source_address, payload);
  }
  // Taken from the payload because a forwarded one keeps its own length, which can differ from
  // spec.words.
  const std::uint32_t w = payload.words;
  std::vector<std::uint32_t> receive;
  for (const std::uint16_t d : spec.destinations) {
    if (options_.loopback && c % 2 == 1) {
      auto a = allocate(second_bank_, d, 4 * w, kSecondBankLimit, random_);
      if (!a) return std::unexpected(a.error());
      receive.push_back(*a);
    } else if (hub_mode && d == hub_) {
      // The hub's buffers follow each other without a random gap.
      const std::uint64_t address = receive_[d];
      const std::uint64_t end = address + 4ULL * w;
      // Leaves one word between buffers: 10 words at 0x60000 end at 0x60028 and the next start at
      // 0x6002C. The 0x64FFC bound keeps that next start within kReceiveLimit.
      if (end >= 0xFFFFFFFCULL) return std::unexpected(Error::msg("test allocation overflow"));
      if (end > 0x64FFC) return std::unexpected(Error::msg(exhausted_tile_message(d)));
      receive_[d] = static_cast<std::uint32_t>(end + 4);
      receive.push_back(static_cast<std::uint32_t>(address));
    } else {
      auto a = allocate(receive_, d, 4 * w, kReceiveLimit, random_);
      if (!a) return std::unexpected(a.error());
      receive.push_back(*a);
    }
  }
  std::vector<std::uint32_t> expected;
  for (const std::uint16_t d : spec.destinations) {
    auto a = allocate(expected_, d, 4 * w, kExpectedLimit, random_);
    if (!a) return std::unexpected(a.error());
    expected.push_back(*a);
  }
  zur_exchange::MulticastPlan plan;
  if (spec.destinations.size() == 1) {
    auto point = point_plan(topology_, spec.source, spec.destinations[0], w);
    if (!point) return std::unexpected(exchange_error(point.error()));
    plan = std::move(*point);
  } else {
    auto multicast = topology_.multicast(spec.source, spec.destinations, w, 0);
    if (!multicast) return std::unexpected(exchange_error(multicast.error()));
    plan = std::move(*multicast);
  }
  if (auto patched = zur_exchange::patch_sender_address(plan.sender, source_address); !patched) {
    return std::unexpected(exchange_error(patched.error()));
  }
  // Pairs plan receiver i with destination i, so the two must be in the same order.
  for (std::size_t i = 0; i < plan.receivers.size() && i < receive.size(); ++i) {
    if (receive[i] % 4 != 0 || receive[i] > 0xFFFFC) {
      return std::unexpected(exchange_error(ExchangeError::address(receive[i])));
    }
    if (auto patched = patch_receive_address(plan.receivers[i], receive[i]); !patched) {
      return std::unexpected(exchange_error(patched.error()));
    }
  }
  auto prepared = plan.prepare();
  if (!prepared) return std::unexpected(exchange_error(prepared.error()));
  // Without a requested offset the search starts at 0. Requested and encoded offsets are both
  // recorded, as the builder may settle on a different one.
  const std::uint32_t requested = spec.offset.value_or(0);
  auto offset = builder.earliest_transfer_offset(spec.source, {}, spec.destinations, *prepared, w, requested);
  if (!offset) return std::unexpected(exchange_error(offset.error()));
  auto timing = builder.append_transfer_at(spec.source, {}, spec.destinations, *prepared, *offset, w);
  if (!timing) {
    return std::unexpected(exchange_error(timing.error())
                               .context(fmt::format("case {} cannot encode transfer {} -> {} at schedule offset {}", c,
                                                    spec.source, zur_common::debug_string(spec.destinations),
                                                    *offset)));
  }
  for (std::size_t i = 0; i < spec.destinations.size(); ++i) {
    const std::uint16_t d = spec.destinations[i];
    write_words(d, expected[i], payload);
    history_[d].push_back(Received{.address = receive[i], .payload = payload});
    record.checks[d].push_back(Check{.receive = receive[i], .expected = expected[i], .words = w});
  }
  transfers.push_back(Transfer{.destinations = spec.destinations,
                               .addresses = receive,
                               .timing = *timing,
                               .case_index = c,
                               .address = source_address,
                               .words = w,
                               .requested_offset = requested,
                               .encoded_offset = *offset,
                               .source = spec.source});
  return {};
}

std::expected<void, Error> RandomBuild::run_case(std::uint32_t c) {
  std::vector<std::uint16_t> list(options_.active_tiles);
  for (std::uint16_t t = 0; t < options_.active_tiles; ++t) list[t] = t;
  random_.shuffle(list);
  bool hub_mode = false;
  auto specs = case_specs(c, list, hub_mode);
  if (!specs) return std::unexpected(specs.error());
  // Counts are taken before the first transfer of the case, while the histories hold earlier cases
  // and nothing else.
  std::vector<std::size_t> history_at_start(history_.size());
  for (std::size_t t = 0; t < history_.size(); ++t) history_at_start[t] = history_[t].size();
  zur_exchange::PhaseProgramBuilder builder(static_cast<std::uint16_t>(topology_.tile_count()));
  PhaseRecord record;
  // One builder serves the whole case, so its transfers share a row and their order in the list
  // can affect the offsets found.
  for (const TransferSpec& spec : *specs) {
    if (auto scheduled = schedule(c, spec, hub_mode, history_at_start, builder, record); !scheduled) {
      return scheduled;
    }
  }
  auto finished = builder.finish();
  if (!finished) return std::unexpected(exchange_error(finished.error()));
  std::size_t longest = 0;
  StressRow row;
  row.case_index = c;
  for (std::size_t t = 0; t < finished->programs.size(); ++t) {
    if (!finished->programs[t]) continue;
    longest = std::max(longest, finished->programs[t]->size());
    row.programs.emplace(static_cast<std::uint16_t>(t), *finished->programs[t]);
  }
  // Below 2^30 words the byte size fits in 32 bits; the end is then checked in 64 bits before it
  // is narrowed.
  if (longest >= (1ULL << 30)) return std::unexpected(Error::msg("row size overflow"));
  const std::uint64_t end = static_cast<std::uint64_t>(row_cursor_) + 4 * longest;
  if (end > UINT32_MAX) return std::unexpected(Error::msg("row address overflow"));
  if (end > kRowLimit) {
    return std::unexpected(
        Error::msg(fmt::format("{} stress cases exceed the exchange-row test region", options_.cases)));
  }
  row.start = row_cursor_;
  row.end = static_cast<std::uint32_t>(end);
  record.start = row.start;
  record.programs = std::move(finished->programs);
  rows.push_back(std::move(row));
  phases_.push_back(std::move(record));
  row_cursor_ = static_cast<std::uint32_t>((end + 7) & ~7ULL);
  return {};
}

// Lays out the phases in order on all 1472 tiles: row, checks, delay. Tiles with no program for a
// phase run an inactive program at the same address, so each phase has a row step on every tile.
// It draws the delays from the shared generator, so a second call would give different programs.
std::vector<zur_codegen::tile::TileProgram> RandomBuild::tile_programs() {
  std::vector<zur_codegen::tile::TileProgram> programs(kZ600Tiles);
  for (std::uint16_t t = 0; t < kZ600Tiles; ++t) programs[t].tile = t;
  for (const PhaseRecord& phase : phases_) {
    for (std::uint16_t t = 0; t < kZ600Tiles; ++t) {
      auto& steps = programs[t].steps;
      // The conditional makes a temporary optional, a copy of the program; binding it to a const
      // reference keeps it alive for the iteration.
      const auto& words = t < phase.programs.size() ? phase.programs[t] : std::nullopt;
      steps.push_back(exchange_row_step(words ? *words : zur_codegen::exchange::inactive_exchange_program(),
                                        phase.start, words.has_value()));
      if (auto checks = phase.checks.find(t); checks != phase.checks.end()) {
        for (const Check& check : checks->second) {
          steps.push_back(routine_step("static_assert_equal_u32",
                                       {TileAddress::absolute(check.receive), TileAddress::absolute(check.expected)},
                                       {check.words}, TileAddress::absolute(check.receive)));
        }
      }
      // The random delay varies when tiles reach the next exchange; adding 1 keeps it above zero.
      steps.push_back(routine_step("static_worker_delay", {TileAddress::absolute(kImageStart)},
                                   {1 + random_.uniform32(options_.max_compute_delay)},
                                   TileAddress::absolute(kImageStart)));
    }
  }
  return programs;
}

std::vector<TileProgramData> RandomBuild::tile_data() const {
  std::vector<TileProgramData> data;
  for (const auto& [tile, bytes] : images_) data.push_back({.bytes = bytes, .address = kImageStart, .tile = tile});
  return data;
}

// Rejects limits the generator cannot work with: the overlap sweep takes three tiles from the
// list, and zero is refused for values used as bounds of random draws.
std::expected<void, Error> validate(const RandomStressOptions& o) {
  if (o.active_tiles < 2 || o.active_tiles > kZ600Tiles) {
    return std::unexpected(Error::msg(fmt::format("exchange stress requires 2..={} active tiles", kZ600Tiles)));
  }
  if (o.overlap && o.active_tiles == 2) {
    return std::unexpected(Error::msg("the exchange overlap sweep requires at least three active tiles"));
  }
  if (o.cases == 0) return std::unexpected(Error::msg("--exchange-cases must be nonzero"));
  if (o.max_words < 1 || o.max_words > zur_exchange::kMaxTransferWords) {
    return std::unexpected(
        Error::msg(fmt::format("--exchange-max-words must be in 1..={}", zur_exchange::kMaxTransferWords)));
  }
  if (o.max_transfers == 0) return std::unexpected(Error::msg("--exchange-max-transfers must be nonzero"));
  if (o.max_compute_delay == 0) return std::unexpected(Error::msg("--exchange-compute-delay must be nonzero"));
  return {};
}

}  // namespace

std::expected<StressPackage, zur_common::Error> build(const RandomStressOptions& options,
                                                      const zur_elf::Toolchain& toolchain,
                                                      const std::filesystem::path& runtime_source) {
  if (auto valid = validate(options); !valid) return std::unexpected(valid.error());
  RandomBuild state(options);
  for (std::uint32_t c = 0; c < options.cases; ++c) {
    if (auto ran = state.run_case(c); !ran) return std::unexpected(ran.error());
  }
  const auto programs = state.tile_programs();
  const auto data = state.tile_data();
  // No readback bindings are passed and `expected` stays empty below, as the checks run on the
  // tiles.
  auto application =
      zur_codegen::package::tile_program::build_tile_program_package(programs, data, {}, toolchain, runtime_source);
  if (!application) return std::unexpected(zur_common::chain_of(application.error()));
  // Same precedence as in case_specs, where overlap hides loopback.
  const char* pattern = options.overlap ? "overlap" : options.loopback ? "loopback" : "random";
  std::cerr << fmt::format(
                   "exchangeStress seed={:#x} pattern={} cases={} transfers={} activeTiles={} maxWords={} "
                   "maxTransfers={} maxComputeDelay={}\n",
                   options.seed, pattern, options.cases, state.transfers.size(), options.active_tiles,
                   options.max_words, options.max_transfers, options.max_compute_delay)
            << std::flush;
  return StressPackage{.application = std::move(*application),
                       .transfers = std::move(state.transfers),
                       .rows = std::move(state.rows),
                       .expected = {},
                       .active_tiles = options.active_tiles};
}

}  // namespace quorvel::exchange_stress
