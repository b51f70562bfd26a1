/*
 * Polls supervisors until all have finished or the deadline passes, then looks at the workers
 * once. Each sweep asks supervisor_complete about the tiles not yet marked complete, and device
 * read errors end the check at once. On a timeout the supervisor states are read afresh for the
 * error text, so that text may be newer than the sweep that failed.
 */
#include "quorvel/diagnose_completion.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <vector>

#include "quorvel/integer_conversion.hpp"
#include "quorvel/supervisor_states.hpp"

namespace quorvel {

namespace {

using zur_common::Error;

// The device runtime's completion label: a supervisor may stop there with
// TEXCPT_INVALID_PC instead of going idle once its completion word is set.
constexpr std::string_view kCompletionSymbol = "tarnwick_static_completed";
constexpr std::uint32_t kInvalidProgramCounter = 10;
constexpr std::uint32_t kCompletionWord = 1;
constexpr std::uint32_t kStoppedAtLabel = 3;
constexpr std::uint32_t kFirstWorker = 1;
constexpr std::uint32_t kLastWorker = 6;
constexpr std::size_t kListedWorkers = 16;
constexpr auto kPollInterval = std::chrono::microseconds(100);

// The first symbol with the name wins. Without one, supervisor_complete accepts only an idle
// supervisor.
std::optional<std::uint32_t> completion_label(const zur_package::Application& application) {
  for (const auto& symbol : application.debug_symbols) {
    if (symbol.name == kCompletionSymbol) return symbol.address;
  }
  return std::nullopt;
}

// Turns a driver error into the common error type with its causes kept, so the callers below can
// pass it on unchanged.
template <class T>
std::expected<T, Error> from_device(std::expected<T, zur_driver::DriverError> read) {
  if (!read) return std::unexpected(zur_common::chain_of(read.error()));
  return std::move(*read);
}

// Goes from the cheapest evidence to the most specific: state 0 is complete after a single read,
// and the status, program counter and completion word are read only for a supervisor stopped with
// a known label. A mismatch returns false, not an error, so the tile is polled again.
std::expected<bool, Error> supervisor_complete(const zur_driver::Device& device, const zur_package::TileImage& image,
                                               std::optional<std::uint32_t> label) {
  auto tile = convert_integer<std::uint16_t>(image.physical_tile);
  if (!tile) return std::unexpected(std::move(tile).error());
  auto state = from_device(device.tile_context_state(*tile, 0));
  if (!state) return std::unexpected(std::move(state).error());
  if (*state == 0) return true;
  if (!label || *state != kStoppedAtLabel) return false;
  auto status = from_device(device.read_tile_context_status(*tile, 0));
  if (!status) return std::unexpected(std::move(status).error());
  // The exception code sits in bits 4 to 7: a status of 0xA3 shifts to 0xA, which is 10 and
  // matches.
  if (((*status >> 4) & 0xF) != kInvalidProgramCounter) return false;
  auto pc = from_device(device.read_tile_program_counter(*tile, 0));
  if (!pc) return std::unexpected(std::move(pc).error());
  if (*pc != *label) return false;
  auto word = from_device(device.read_tile_word(*tile, image.runtime_state_address));
  if (!word) return std::unexpected(std::move(word).error());
  return *word == kCompletionWord;
}

// A timeout too long for the clock waits without end rather than wrapping
// into the past.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::chrono::nanoseconds timeout) {
  using TimePoint = std::chrono::steady_clock::time_point;
  // A zero or negative timeout still allows one full sweep, because the caller compares the clock
  // only after polling.
  if (timeout <= std::chrono::nanoseconds::zero()) return now;
  // The subtraction is made only when now is past the epoch, since with a negative now it would
  // itself overflow.
  if (now.time_since_epoch().count() > 0 &&
      timeout > std::chrono::duration_cast<std::chrono::nanoseconds>(TimePoint::max() - now)) {
    return TimePoint::max();
  }
  return now + std::chrono::duration_cast<TimePoint::duration>(timeout);
}

// Takes one look at each worker without waiting, so it relies on the supervisors having completed
// first. The list stops growing at 16 entries, but the remaining workers are still read, and a
// failed read there replaces the report.
std::expected<void, Error> workers_halted(const zur_driver::Device& device,
                                          const zur_package::Application& application) {
  std::vector<std::tuple<std::uint16_t, std::uint32_t, std::uint32_t>> busy;
  for (const auto& image : application.tiles) {
    auto tile = convert_integer<std::uint16_t>(image.physical_tile);
    if (!tile) return std::unexpected(std::move(tile).error());
    for (std::uint32_t context = kFirstWorker; context <= kLastWorker; ++context) {
      auto state = from_device(device.tile_context_state(*tile, context));
      if (!state) return std::unexpected(std::move(state).error());
      if (*state != 0 && busy.size() < kListedWorkers) busy.emplace_back(*tile, context, *state);
    }
  }
  if (busy.empty()) return {};
  return std::unexpected(Error::msg(fmt::format("workers did not halt: {}", zur_common::dbg(busy))));
}

}  // namespace

std::expected<void, Error> diagnose_completion(const zur_driver::Device& device,
                                               const zur_package::Application& application,
                                               std::chrono::nanoseconds timeout) {
  const auto label = completion_label(application);
  const auto& clock = device.clock();
  const auto deadline = deadline_after(clock.now(), timeout);
  // A tile marked complete is not read again, so later sweeps touch only the tiles still
  // outstanding.
  std::vector<bool> complete(application.tiles.size(), false);
  for (;;) {
    for (std::size_t i = 0; i < application.tiles.size(); ++i) {
      if (complete[i]) continue;
      auto done = supervisor_complete(device, application.tiles[i], label);
      if (!done) return std::unexpected(std::move(done).error());
      complete[i] = *done;
    }
    // Tested before the deadline, so a run that completes in the last sweep passes even if the
    // time is up. An application with no tiles passes here at once.
    if (std::ranges::all_of(complete, [](bool c) { return c; })) break;
    if (clock.now() >= deadline) {
      auto states = supervisor_states(device, application);
      if (!states) return std::unexpected(std::move(states).error());
      return std::unexpected(Error::msg(fmt::format("supervisors did not complete: {}", summarize_states(*states))));
    }
    clock.sleep(kPollInterval);
  }
  return workers_halted(device, application);
}

}  // namespace quorvel
