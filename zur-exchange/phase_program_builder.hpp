// Builds the exchange programs of every tile of one exchange phase, one
// transfer at a time: it finds the earliest offset at which a transfer fits
// the programs already built on its tiles, appends it there, and finally
// encodes every tile's row. A failing operation never changes the schedules.
// Clones share the chunks of their schedules, every unchanged encoding and
// one validation budget that bounds the encoding work spent on checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zur-common/debug.hpp"
#include "zur-exchange/exchange_error.hpp"
#include "zur-exchange/nine_word_row.hpp"
#include "zur-exchange/tile_program_schedule.hpp"
#include "zur-exchange/transfer_shapes.hpp"

namespace zur_exchange {

// Cycles of one transfer at an offset, against the schedules it was timed on.
struct PhaseTransferTiming {
  // One entry per receiver: its receive window's pointer, pointer_end and end.
  std::vector<std::uint32_t> receiver_pointers;
  std::vector<std::uint32_t> receiver_pointer_ends;
  std::vector<std::uint32_t> receiver_ends;
  std::uint32_t sender_start = 0;
  std::uint32_t sender_end = 0;
  std::uint32_t sender_row_end = 0;
  // The larger of sender_row_end and every receiver end.
  std::uint32_t horizon = 0;

  friend bool operator==(const PhaseTransferTiming&, const PhaseTransferTiming&) = default;
};

struct PhasePrograms {
  // One entry per tile; absent for a tile that takes no part in the phase.
  std::vector<std::optional<std::vector<std::uint32_t>>> programs;
  std::vector<std::uint32_t> tile_horizons;
  // The largest tile horizon, 0 without tiles.
  std::uint32_t horizon = 0;
};

// New schedules of the tiles a transfer touches, keyed by logical tile.
using StagedSchedules = std::vector<std::pair<std::uint16_t, TileProgramSchedule>>;

// The outcome of the last successful validating query, kept so that the
// append that follows it need not stage and encode again.
struct StagedTransfer {
  std::vector<std::uint16_t> receivers;
  std::vector<NineWordRow> receiver_rows;
  NineWordRow sender_row{};
  StagedSchedules schedules;
  std::uint32_t offset = 0;
  std::uint32_t words = 0;
  std::uint16_t sender = 0;
};

// The schedules of the sender and of every receiver with the transfer placed
// at `offset`; with `validate` each of them is also encoded. `schedules` is
// not changed.
std::expected<StagedSchedules, ExchangeError> prepare_transfer_at(std::span<const TileProgramSchedule> schedules,
                                                                  std::uint16_t sender,
                                                                  std::span<const std::uint16_t> receivers,
                                                                  const PreparedTransfer& transfer,
                                                                  std::uint32_t offset, std::uint32_t words,
                                                                  bool validate);

class PhaseProgramBuilder {
 public:
  explicit PhaseProgramBuilder(std::uint16_t tile_count);

  // Copies share chunks, filled encodings, bases and the budget.
  PhaseProgramBuilder(const PhaseProgramBuilder&) = default;
  PhaseProgramBuilder& operator=(const PhaseProgramBuilder&) = default;
  PhaseProgramBuilder(PhaseProgramBuilder&&) = default;
  PhaseProgramBuilder& operator=(PhaseProgramBuilder&&) = default;

  // Replaces any previous budget by a new counter holding `amount`, shared by
  // clones made afterwards.
  PhaseProgramBuilder with_validation_budget(std::uint64_t amount) &&;

  std::uint16_t tile_count() const { return static_cast<std::uint16_t>(schedules_.size()); }
  // The largest tile horizon, 0 without tiles.
  std::uint32_t event_cycles() const;
  std::size_t active_tile_count() const;

  std::span<const TileProgramSchedule> schedules() const { return schedules_; }
  const std::optional<StagedTransfer>& staged() const { return staged_; }
  // What is left of the shared budget; absent without one.
  std::optional<std::uint64_t> validation_budget() const;

  // The earliest offset at or after `minimum` at which the transfer fits the
  // sender, the companions and the receivers, checked for encodability: the
  // transfer is staged there for the next append and the check is charged to
  // the budget.
  std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset(std::uint16_t sender,
                                                                       std::span<const std::uint16_t> companions,
                                                                       std::span<const std::uint16_t> receivers,
                                                                       const PreparedTransfer& transfer,
                                                                       std::uint32_t words, std::uint32_t minimum);
  // The same search by timing alone; changes nothing.
  std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset_deferred(
      std::uint16_t sender, std::span<const std::uint16_t> companions, std::span<const std::uint16_t> receivers,
      const PreparedTransfer& transfer, std::uint32_t words, std::uint32_t minimum) const;

  std::expected<PhaseTransferTiming, ExchangeError> transfer_timing_at(std::uint16_t sender,
                                                                       std::span<const std::uint16_t> receivers,
                                                                       const PreparedTransfer& transfer,
                                                                       std::uint32_t offset,
                                                                       std::uint32_t words) const;

  // `transfer_timing_at` written into `timing`, whose lists keep their room;
  // on error `timing` holds no meaning.
  std::expected<void, ExchangeError> transfer_timing_into(std::uint16_t sender,
                                                          std::span<const std::uint16_t> receivers,
                                                          const PreparedTransfer& transfer, std::uint32_t offset,
                                                          std::uint32_t words, PhaseTransferTiming& timing) const;

  // `append_transfer_at` for a caller that already holds the timing, which
  // `transfer_timing_into` gave for the same arguments on the schedules as
  // they are now.
  std::expected<void, ExchangeError> append_timed_transfer_at(std::uint16_t sender,
                                                              std::span<const std::uint16_t> companions,
                                                              std::span<const std::uint16_t> receivers,
                                                              const PreparedTransfer& transfer, std::uint32_t offset,
                                                              std::uint32_t words, const PhaseTransferTiming& timing);

  // Commits the transfer; the timing is the one before the commit. Whatever
  // happens, nothing is staged afterwards.
  std::expected<PhaseTransferTiming, ExchangeError> append_transfer_at(std::uint16_t sender,
                                                                       std::span<const std::uint16_t> companions,
                                                                       std::span<const std::uint16_t> receivers,
                                                                       const PreparedTransfer& transfer,
                                                                       std::uint32_t offset, std::uint32_t words);

  // Every tile's plan words, each checked against its schedule.
  std::expected<PhasePrograms, ExchangeError> finish() const;

 private:
  std::expected<std::uint32_t, ExchangeError> timing_search(std::uint16_t sender,
                                                            std::span<const std::uint16_t> companions,
                                                            std::span<const std::uint16_t> receivers,
                                                            const PreparedTransfer& transfer, std::uint32_t words,
                                                            std::uint32_t minimum) const;
  // Appends the transfer straight into the schedules, refusing it with
  // `prepare_transfer_at`'s errors and then the companions' ones, before
  // anything changes.
  std::expected<void, ExchangeError> commit_transfer_at(std::uint16_t sender, std::span<const std::uint16_t> companions,
                                                        std::span<const std::uint16_t> receivers,
                                                        const PreparedTransfer& transfer, std::uint32_t offset,
                                                        std::uint32_t words, std::uint32_t sender_row_end);
  bool staged_matches(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                      const PreparedTransfer& transfer, std::uint32_t offset, std::uint32_t words) const;
  std::expected<void, ExchangeError> charge_validation(std::uint16_t sender,
                                                       std::span<const std::uint16_t> receivers) const;

  std::vector<TileProgramSchedule> schedules_;
  std::optional<StagedTransfer> staged_;
  std::shared_ptr<std::atomic<std::uint64_t>> validation_budget_;
};

void write_debug(zur_common::DebugWriter& w, const PhaseTransferTiming& timing);

}  // namespace zur_exchange
