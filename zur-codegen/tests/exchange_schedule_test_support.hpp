// Small exchange phases for the scheduler tests: the topology of the first
// tiles of the Z600, hand-made transfers, per-tile receive lists, and random
// phases (single-destination, multicast, loopback-multicast, paired and
// repeated-source transfers) that the property tests and the checker use.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-exchange/topology.hpp"

namespace schedule_test {

using zur_codegen::exchange::ExchangeItemWidth;
using zur_codegen::exchange::ExchangeMemoryElement;
using zur_codegen::exchange::PendingTransfer;
using zur_codegen::exchange::TransferDestination;
using zur_exchange::Topology;

// The first `tiles` logical tiles of the Z600, in its logical order.
Topology topology_of(std::uint16_t tiles);

// A Word32 transfer reading `words` words at `address` on `source`.
PendingTransfer transfer(std::uint16_t source, std::uint32_t address, std::vector<TransferDestination> destinations,
                         std::uint32_t words);

// The same transfer moving Paired64 items with the source's pair partner.
PendingTransfer paired(const Topology& topology, PendingTransfer t);

// Per-tile receive counts and bases of a phase, as placement reads them.
struct ReceiveLists {
  std::vector<std::uint64_t> counts;
  std::vector<std::uint32_t> bases;
};

ReceiveLists receive_lists(const std::vector<PendingTransfer>& transfers, std::uint16_t tiles);

struct RandomPhaseShape {
  std::uint16_t tiles = 8;
  std::size_t max_transfers = 24;
  std::uint32_t max_words = 96;
  bool paired = true;
  bool repeats = true;
  // Multicasts with a destination on their own source tile (in other
  // memory elements): they place, but the encoder refuses most of them.
  bool loopback = false;
};

// An address in one of a few small windows around memory-element edges, so
// that transfers often share elements and sometimes bytes.
std::uint32_t random_address(std::mt19937& rng, std::uint32_t alignment);

// A random phase whose every transfer places on its own: distinct
// receivers, no single destination on the source tile, loopback multicast
// destinations (when asked for) in other memory elements than the source, paired
// transfers of at least 6 even words to one complete physical pair at
// 8-byte aligned addresses.
std::vector<PendingTransfer> random_phase(std::mt19937& rng, const Topology& topology,
                                          const RandomPhaseShape& shape);

}  // namespace schedule_test

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "zur-codegen/exchange/materialized_schedule.hpp"

namespace schedule_test {

// The lines `run` logs under `filter`, each from its level on (the
// timestamp dropped).
std::vector<std::string> events_of(const std::string& filter, const std::function<void()>& run);

using zur_codegen::exchange::ExchangeLoweringError;
using zur_codegen::exchange::LastTransfers;
using zur_codegen::exchange::MaterializedSchedule;

// A schedule built by hand, one `append` at a time.
struct ManualSchedule {
  Topology topology;
  std::vector<PendingTransfer> transfers;
  ReceiveLists lists;
  MaterializedSchedule schedule;
  std::vector<LastTransfers> last;

  ManualSchedule(std::uint16_t tiles, std::vector<PendingTransfer> phase);

  std::expected<std::uint32_t, ExchangeLoweringError> place(std::size_t index, std::uint32_t not_before = 0,
                                                            bool incremental = false);
};

}  // namespace schedule_test
