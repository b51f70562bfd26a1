/*
 * Compares sampled tile memory with the words a replay package expects while the host is still
 * waiting in the "run" call. Control goes from execute_exchange_replay through load_and_replay to
 * run_exchange_replay, whose poll calls service_readback until `reached` is set. A poll waits for
 * all tiles to stop, then samples, compares and finally releases them, in that order. Samples,
 * filters and activities use logical tile numbers, while the stop, status and release calls take
 * the ids from physical_tile_ids. Errors raised inside the poll cross the driver as flat text.
 */
#include "quorvel/execute_exchange_replay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "quorvel/device_failure_diagnostics.hpp"
#include "quorvel/device_lock.hpp"
#include "quorvel/diagnose_completion.hpp"
#include "quorvel/diagnostic/checkpoint_poll.hpp"
#include "quorvel/open_and_load_once.hpp"
#include "quorvel/physical_tile_ids.hpp"
#include "quorvel/device_inputs.hpp"
#include "quorvel/run_timeout.hpp"
#include "quorvel/write_package.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/log.hpp"
#include "zur-exchange/topology.hpp"

namespace quorvel {

using exchange_stress::PhaseReplayPackage;
using exchange_stress::TokenHome;
using zur_codegen::exchange::ExchangeActivity;
using zur_codegen::exchange::ExchangeActivityKind;
using zur_common::Error;

namespace {

// The context whose state, status and program counter are examined, and through which the tiles
// are released.
constexpr std::uint32_t kReplaySupervisor = 0;
// The worker context the sampled words are read through.
constexpr std::uint32_t kReplayReadContext = 1;
// The context state that all_tiles_at_trap accepts as stopped; any other value means the poll has
// to come back later.
constexpr std::uint32_t kReplayStoppedState = 2;
// A checkpoint with breakpoint 0.
constexpr std::uint32_t kReplayTrapCode = 2;
// Upper bound on the mismatches explained for one tile. Further ones still fail the check but are
// left out of the message.
constexpr std::size_t kReplayMismatchLimit = 16;
// The register that takes the host's acknowledgement of the last mark.
constexpr std::uint32_t kReplayAcknowledgeRegister = 0x3030;
// The log target, shared by the level check and the log call so that both obey the same filter.
constexpr const char* kReplayTarget = "quorvel::exchange_replay";

// (transfer, kind, start, end, completion)
using CoveringActivity = std::tuple<std::uint32_t, ExchangeActivityKind, std::uint32_t, std::uint32_t, std::uint32_t>;
// (transfer, kind, start, end, address, words)
using ConcurrentActivity =
    std::tuple<std::uint32_t, ExchangeActivityKind, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
// (tile, transfer, kind, start, end, address, words)
using TransferActivity = std::tuple<std::uint16_t, std::uint32_t, ExchangeActivityKind, std::uint32_t, std::uint32_t,
                                    std::uint32_t, std::uint32_t>;
// (tile, kind, transfer, other transfer, other kind, other start, end, address, words)
using ActivityConflict =
    std::tuple<std::uint16_t, ExchangeActivityKind, std::uint32_t, std::uint32_t, ExchangeActivityKind, std::uint32_t,
               std::uint32_t, std::uint32_t, std::uint32_t>;
using MismatchEntry =
    std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::optional<std::vector<TokenHome>>,
               std::optional<std::vector<TokenHome>>, std::vector<CoveringActivity>, std::vector<ConcurrentActivity>,
               std::vector<TransferActivity>, std::vector<ActivityConflict>>;

// Per logical tile: (address, expected word), ascending.
using ReplaySamples = std::map<std::uint16_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>>;

// Converts a driver result into one with the common Error type, keeping the chain of causes. The
// value is moved out, not copied.
template <class T>
std::expected<T, Error> replay_device_result(std::expected<T, zur_driver::DriverError> result) {
  if (!result) return std::unexpected(zur_common::chain_of(result.error()));
  // A void result has no value to dereference, so it needs its own branch, chosen at compile time.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return *std::move(result);
  }
}

// The message and every cause, joined by ": ".
std::string replay_error_text(const Error& error) {
  std::string text = error.message;
  for (const Error* cause = error.source.get(); cause != nullptr; cause = cause->source.get()) {
    text += ": ";
    text += cause->message;
  }
  return text;
}

// An activity's busy interval runs from its start to the cycle from which
// its tile may take the next transfer in the same direction.
bool intervals_overlap(std::uint32_t start, std::uint32_t end, std::uint32_t other_start, std::uint32_t other_end) {
  // Both intervals are half-open, so touching is not overlapping: 10 to 20 and 20 to 30 do not
  // overlap, while 10 to 20 and 19 to 25 do.
  return start < other_end && other_start < end;
}

// Looks up where a word belongs according to the package. No value means that the word is not one
// of the package's tokens, which in a mismatch sets foreign data apart from a token that landed in
// the wrong place.
std::optional<std::vector<TokenHome>> homes_of(const PhaseReplayPackage& package, std::uint32_t word) {
  const auto found = package.token_homes.find(word);
  if (found == package.token_homes.end()) return std::nullopt;
  return found->second;
}

// Gathers the evidence for one wrong word: where the expected and the actual word belong, which
// activities of this tile cover the address, what else the tile did at that time, and which
// activities on all tiles belong to the same transfers. It works from the package alone and reads
// nothing from the device.
MismatchEntry explain_mismatch(const PhaseReplayPackage& package, std::uint16_t tile, std::uint32_t address,
                               std::uint32_t expected, std::uint32_t actual) {
  static const std::vector<ExchangeActivity> kNoActivities;
  // A tile beyond the activity table gets an empty list, so its entry still carries the addresses,
  // words and token homes, with the four activity lists empty.
  const auto& own = tile < package.activities.size() ? package.activities[tile] : kNoActivities;
  std::vector<CoveringActivity> covering;
  std::set<std::uint32_t> covering_transfers;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> window;
  for (const ExchangeActivity& a : own) {
    // Computed in 64 bits so that a range reaching the top of the 32-bit address space does not
    // wrap. An activity at 0x1000 with 4 words covers 0x1000 up to but not including 0x1010.
    const std::uint64_t end = std::uint64_t{a.address} + 4ULL * a.words;
    if (address < a.address || address >= end) continue;
    // The interval's end in these tuples is `ready`, the cycle used for overlap tests; `end` is
    // kept apart as the completion.
    covering.emplace_back(a.transfer, a.kind, a.start, a.ready, a.end);
    covering_transfers.insert(a.transfer);
    // The window grows to enclose every covering activity, gaps included: 10 to 20 and 30 to 40
    // give 10 to 40, so an activity from 22 to 25 counts as concurrent too.
    window = window ? std::pair{std::min(window->first, a.start), std::max(window->second, a.ready)}
                    : std::pair{a.start, a.ready};
  }
  std::vector<ConcurrentActivity> concurrent;
  // With no covering activity there is no window, and the concurrent list stays empty.
  if (window) {
    for (const ExchangeActivity& a : own) {
      if (intervals_overlap(a.start, a.ready, window->first, window->second)) {
        concurrent.emplace_back(a.transfer, a.kind, a.start, a.ready, a.address, a.words);
      }
    }
  }
  std::vector<TransferActivity> transfer_activities;
  std::vector<ActivityConflict> conflicts;
  // All tiles are searched, this one included, so that the other ends of each covering transfer
  // show up as well.
  for (std::size_t t = 0; t < package.activities.size(); ++t) {
    const auto other_tile = static_cast<std::uint16_t>(t);
    for (const ExchangeActivity& a : package.activities[t]) {
      if (!covering_transfers.contains(a.transfer)) continue;
      transfer_activities.emplace_back(other_tile, a.transfer, a.kind, a.start, a.ready, a.address, a.words);
    }
  }
  for (const auto& [other_tile, transfer, kind, start, end, unused_address, unused_words] : transfer_activities) {
    for (const ExchangeActivity& b : package.activities[other_tile]) {
      // Looks on the same tile for activities of other transfers that were busy at the same time.
      // The kinds are not compared, so a send that overlaps a receive is listed too.
      if (b.transfer == transfer || !intervals_overlap(start, end, b.start, b.ready)) continue;
      conflicts.emplace_back(other_tile, kind, transfer, b.transfer, b.kind, b.start, b.ready, b.address, b.words);
    }
  }
  return MismatchEntry{address,
                       expected,
                       actual,
                       homes_of(package, expected),
                       homes_of(package, actual),
                       std::move(covering),
                       std::move(concurrent),
                       std::move(transfer_activities),
                       std::move(conflicts)};
}

// The first words of evenly spread spans, then (when every span has one)
// their last words, then words spread evenly over the concatenation.
std::set<std::pair<std::size_t, std::uint32_t>> sample_positions(const std::vector<const exchange_stress::ExpectedSpan*>& spans,
                                                                 std::uint64_t samples) {
  // Holds (span index, word offset) pairs. Being a set, it drops positions that are picked twice,
  // so its size is the true number of samples.
  std::set<std::pair<std::size_t, std::uint32_t>> set;
  const std::uint64_t s = spans.size();
  // Running totals that map a position in the concatenation back to its span: spans of 4, 2 and 6
  // words give 4, 6 and 12.
  std::vector<std::uint64_t> ends;
  std::uint64_t w = 0;
  for (const auto* span : spans) {
    w += span->words.size();
    ends.push_back(w);
  }
  // Never asks for more samples than there are words. No spans or a sample count of zero gives an
  // empty set.
  const std::uint64_t c = std::min(w, samples);
  if (c == 0) return set;
  const std::uint64_t firsts = std::min(s, c);
  // With 5 spans and 2 samples this picks spans 0 and 2. The indices never repeat, because there
  // are no more picks than spans.
  for (std::uint64_t k = 0; k < firsts; ++k) set.emplace(static_cast<std::size_t>(k * s / firsts), 0);
  // When there are more spans than samples, the first words have already used up the count. A span
  // of one word adds nothing here, since its last word is its first; each span must hold at least
  // one word for the subtraction to be valid.
  if (s <= c) {
    for (std::size_t i = 0; i < spans.size() && set.size() < c; ++i) {
      set.emplace(i, static_cast<std::uint32_t>(spans[i]->words.size() - 1));
    }
  }
  // Four tries for each wanted sample leave room for positions already taken. With spans of 4, 2
  // and 6 words and 8 samples, six are set by now; j = 3 adds word 1 and j = 6 adds word 2 of the
  // first span, which ends the loop.
  const std::uint64_t p = 4 * c;
  for (std::uint64_t j = 0; set.size() < c && j < p; ++j) {
    // The product is formed in 128 bits so that it cannot overflow. Since j stays below p, v stays
    // below w and a span holding it is always found.
    const auto v = static_cast<std::uint64_t>(static_cast<unsigned __int128>(j) * w / p);
    // The first total greater than v marks the span: with totals 4, 6 and 12, v = 4 falls in the
    // second span at offset 0.
    const auto holding = static_cast<std::size_t>(std::ranges::upper_bound(ends, v) - ends.begin());
    const std::uint64_t before = holding == 0 ? 0 : ends[holding - 1];
    set.emplace(holding, static_cast<std::uint32_t>(v - before));
  }
  return set;
}

// Narrows the expected spans to the filtered tiles, spreads the samples over those, and sorts them
// by tile. The filter comes first so that the whole sample count goes to the wanted tiles.
ReplaySamples group_samples(const PhaseReplayPackage& package, std::uint64_t samples,
                            std::span<const std::uint16_t> tile_filter) {
  std::vector<const exchange_stress::ExpectedSpan*> selected;
  for (const auto& span : package.expected) {
    if (tile_filter.empty() || std::ranges::find(tile_filter, span.tile) != tile_filter.end()) {
      selected.push_back(&span);
    }
  }
  ReplaySamples grouped;
  // The indices refer to `selected`, not to package.expected, and offsets count words, hence the
  // factor 4: offset 3 lies 12 bytes after the span's address.
  for (const auto& [index, offset] : sample_positions(selected, samples)) {
    const auto& span = *selected[index];
    grouped[span.tile].emplace_back(span.address + 4 * offset, span.words[offset]);
  }
  // Several spans of one tile need not come in address order, so each tile's list is sorted once
  // it is complete.
  for (auto& [tile, words] : grouped) std::ranges::sort(words);
  return grouped;
}

// Every tile stopped at the trap; false while any is still on its way.
std::expected<bool, Error> all_tiles_at_trap(const zur_driver::Device& device, const PhaseReplayPackage& package,
                                             const std::vector<std::uint16_t>& tiles) {
  // States are checked for all tiles before a status is read, so a tile that stopped for another
  // reason is reported only once the others have stopped too.
  for (std::uint16_t tile : tiles) {
    auto state = replay_device_result(device.tile_context_state(tile, kReplaySupervisor));
    if (!state) return std::unexpected(std::move(state).error());
    if (*state != kReplayStoppedState) return false;
  }
  for (std::uint16_t tile : tiles) {
    auto status = replay_device_result(device.read_tile_context_status(tile, kReplaySupervisor));
    if (!status) return std::unexpected(std::move(status).error());
    // Bits 4 to 7 of the status hold the code compared here: 0x20 gives 2 and passes, while 0x30
    // gives 3 and is reported as an error.
    if (((*status >> 4) & 0xF) != kReplayTrapCode) {
      return std::unexpected(Error::msg(fmt::format("exchange replay phase {} tile {} stopped with {} (status {:#x})",
                                                    package.phase, tile,
                                                    zur_driver::tile_exception_of_status(*status), *status)));
    }
  }
  return true;
}

// Reads each tile's samples in one request and returns the number of words compared. It ends at
// the first tile that differs, which is the lowest such logical number because the map is ordered,
// so the error describes a single tile.
std::expected<std::uint64_t, Error> compare_samples(const zur_driver::Device& device, const PhaseReplayPackage& package,
                                                    const ReplaySamples& grouped) {
  const auto topology = zur_exchange::Topology::z600();
  std::uint64_t sampled = 0;
  for (const auto& [tile, words] : grouped) {
    // The samples are keyed by logical tile, but the device read takes the physical number.
    const auto physical = topology.physical(tile);
    if (!physical) return std::unexpected(zur_common::chain_of(zur_exchange::ExchangeError::tile(tile)));
    std::vector<std::uint32_t> addresses;
    addresses.reserve(words.size());
    for (const auto& [address, unused] : words) addresses.push_back(address);
    auto read = device.read_tile_words_at_addresses_from_inactive_context(*physical, kReplayReadContext, addresses);
    if (!read) {
      return std::unexpected(zur_common::with_context(
          read.error(), fmt::format("read replay phase {} logical tile {} physical tile {} at {} sampled addresses",
                                    package.phase, tile, *physical, addresses.size())));
    }
    std::vector<MismatchEntry> mismatches;
    bool differs = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
      // A read that returns too few words counts as a mismatch for each missing one, shown as 0.
      // The length test below keeps a missing word from passing when 0 was expected.
      const std::uint32_t actual = i < read->size() ? (*read)[i] : 0;
      if (i < read->size() && actual == words[i].second) continue;
      differs = true;
      if (mismatches.size() < kReplayMismatchLimit) {
        mismatches.push_back(explain_mismatch(package, tile, words[i].first, words[i].second, actual));
      }
    }
    if (differs) {
      return std::unexpected(Error::msg(fmt::format("exchange replay phase {} corrupted logical tile {}: {}",
                                                    package.phase, tile, zur_common::debug_string(mismatches))));
    }
    sampled += words.size();
  }
  return sampled;
}

// Replaces the word at each tile's stopped program counter with the checkpoint resume word and
// then clears the exception. An error part way leaves the earlier tiles released and the rest
// stopped.
std::expected<void, Error> release_replay_tiles(const zur_driver::Device& device,
                                                const std::vector<std::uint16_t>& tiles) {
  for (std::uint16_t tile : tiles) {
    auto pc = replay_device_result(device.read_tile_program_counter(tile, kReplaySupervisor));
    if (!pc) return std::unexpected(std::move(pc).error());
    // The write goes through the stopped context, so it has to come before the exception is
    // cleared.
    if (auto written = replay_device_result(device.write_tile_word_from_stopped_context(
            tile, kReplaySupervisor, *pc, diagnostic::kCheckpointResumeWord));
        !written) {
      return written;
    }
    if (auto cleared = replay_device_result(device.clear_tile_exception(tile, kReplaySupervisor)); !cleared) {
      return cleared;
    }
  }
  return {};
}

// Lock, device and session live only in this scope and go in the opposite order.
std::expected<void, Error> load_and_replay(const Arguments& arguments, const PhaseReplayPackage& package,
                                           const std::vector<std::uint8_t>& configuration,
                                           const std::vector<std::uint8_t>& bootloader, std::ostream& err) {
  // The replay borrows the package, and the tile filter in the options below is a view into
  // `arguments`, so both must outlive the call.
  const auto& application = package.application;
  auto lock = lock_device(arguments);
  if (!lock) return std::unexpected(lock.error());
  auto runtime = open_and_load_once(arguments.device, configuration, application, bootloader,
                                    application.host_exchange.initial_mark);
  if (!runtime) return std::unexpected(zur_common::chain_of(runtime.error()));
  return run_exchange_replay(*runtime, package,
                             ReplayReadbackOptions{.samples = arguments.exchange_replay_samples,
                                                   .tiles = arguments.exchange_replay_tiles,
                                                   .timeout = run_timeout(arguments.timeout_seconds)},
                             err);
}

}  // namespace

// One poll's worth of work, called again and again during the wait. It returns success both when
// the tiles are not yet stopped and when the work is done; `reached` tells the two apart.
std::expected<void, Error> PhaseReplayPackage::service_readback(const zur_driver::Device& device,
                                                                std::uint64_t samples,
                                                                std::span<const std::uint16_t> tile_filter,
                                                                bool& reached, std::ostream& err) const {
  // After the release the tiles run on, so a later poll must not examine or release them again.
  if (reached) return {};
  auto tiles = physical_tile_ids(application);
  if (!tiles) return std::unexpected(std::move(tiles).error());
  auto stopped = all_tiles_at_trap(device, *this, *tiles);
  if (!stopped) return std::unexpected(std::move(stopped).error());
  if (!*stopped) return {};
  // A filtered tile without expected words would add no samples and pass unnoticed, so it is an
  // error. An empty filter skips this check.
  for (std::uint16_t tile : tile_filter) {
    if (std::ranges::none_of(expected, [&](const auto& span) { return span.tile == tile; })) {
      return std::unexpected(
          Error::msg(fmt::format("exchange replay phase {} has no touched words on logical tile {}", phase, tile)));
    }
  }
  // The comparison must finish before the release, because running tiles could change the memory
  // being read.
  auto sampled = compare_samples(device, *this, group_samples(*this, samples, tile_filter));
  if (!sampled) return std::unexpected(std::move(sampled).error());
  err << fmt::format("exchangeReplay phase={} sampledWords={}\n", phase, *sampled) << std::flush;
  if (auto released = release_replay_tiles(device, *tiles); !released) return released;
  // Set only after every tile was released, so a failed release does not count as a serviced trap.
  reached = true;
  return {};
}

// Adapts service_readback to the driver's callback type. The driver error takes one text, so the
// chain of causes is joined into it here.
std::expected<void, zur_driver::DriverError> replay_readback_poll(const zur_driver::Device& device,
                                                                  ReplayReadback& run) {
  ZUR_ASSERT(run.package != nullptr && run.err != nullptr);
  auto serviced = run.package->service_readback(device, run.samples, run.tiles, run.reached, *run.err);
  if (!serviced) return std::unexpected(zur_driver::DriverError::invalid(replay_error_text(serviced.error())));
  return {};
}

std::expected<void, Error> run_exchange_replay(zur_runtime::Runtime& runtime, const PhaseReplayPackage& package,
                                               const ReplayReadbackOptions& options, std::ostream& err) {
  const auto& application = package.application;
  auto session = runtime.host_session(application);
  if (!session) return std::unexpected(zur_common::chain_of(session.error()));
  if (auto started = session->start(); !started) return std::unexpected(zur_common::chain_of(started.error()));

  // The poll lambda holds a reference to this state, so it must stay alive until the call has
  // returned.
  ReplayReadback state{.package = &package, .samples = options.samples, .tiles = options.tiles, .err = &err};
  const zur_driver::PollCallback poll = [&state](const zur_driver::Device& device) {
    return replay_readback_poll(device, state);
  };
  const std::uint8_t zeros[4] = {0, 0, 0, 0};
  // The readbacks run inside the device waits, so they share the run's timeout.
  session->set_poll_timeout(options.timeout);
  auto call = session->invoke_streaming_deferred_with_poll("run", zeros, poll);
  if (!call) {
    // The device diagnostics are collected only when the message would be logged, and here, before
    // the error is returned and the caller lets go of the runtime.
    if (zur_common::log::enabled(zur_common::log::Level::Error, kReplayTarget)) {
      ZUR_LOG(Error, kReplayTarget, "exchange replay failed", zur_common::log::field("error", call.error().message()),
              zur_common::log::field("device", device_failure_diagnostics(runtime.device(), application)));
    }
    return std::unexpected(zur_common::chain_of(call.error()));
  }
  // The call can succeed without any poll having found all tiles stopped. Nothing was compared
  // then, so it must not count as a pass.
  if (!state.reached) return std::unexpected(Error::msg("exchange replay completed without reaching its readback trap"));
  // The call's last mark waits for the host's acknowledgement when the call
  // has outputs and an odd number of marks; without it the tiles never finish.
  if (!call->outputs.empty() && call->mark_count % 2 == 1) {
    if (auto marked = runtime.device().write_sync_mark(kReplayAcknowledgeRegister, 1); !marked) {
      return std::unexpected(zur_common::chain_of(marked.error()));
    }
  }
  if (auto collected = session->collect(*call); !collected) {
    return std::unexpected(zur_common::chain_of(collected.error()));
  }
  return diagnose_completion(runtime.device(), application, options.timeout);
}

// The package is written and the device inputs are read before the lock is taken, so an error
// there leaves the device untouched. By the time the PASS line is printed, load_and_replay has
// returned and the device and its lock are released.
std::expected<void, Error> execute_exchange_replay(const Arguments& arguments, const PhaseReplayPackage& package,
                                                   const StartupValues& values, std::ostream& out,
                                                   std::ostream& err) {
  if (auto written = write_package(package.application, arguments.package); !written) return written;
  auto inputs = read_device_inputs(arguments, values);
  if (!inputs) return std::unexpected(inputs.error());
  if (auto ran = load_and_replay(arguments, package, inputs->configuration, inputs->bootloader, err); !ran) {
    return ran;
  }
  out << fmt::format("package={} exchangeReplayPhase={} hardwareTest=PASS\n", arguments.package.string(),
                     package.phase)
      << std::flush;
  return {};
}

}  // namespace quorvel
