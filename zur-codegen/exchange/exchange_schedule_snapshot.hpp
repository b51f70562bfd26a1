// The address-resolved exchange input of one compiled program: per exchange
// phase, the word transfers it must perform (before any ordering or
// encoding), and optionally a readable label and a traffic summary per phase.
// Plain values owning all their contents; the unit a schedule is taken out of
// one build with, to be replayed or studied elsewhere.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zur-codegen/exchange/exchange_item_width.hpp"

namespace zur_codegen::exchange {

// Every producer writes this version.
inline constexpr std::uint32_t kExchangeScheduleSchemaVersion = 3;

struct ExchangeScheduleDestination {
  std::uint16_t tile = 0;
  // Absolute byte address where the first payload word lands.
  std::uint32_t address = 0;

  friend bool operator==(const ExchangeScheduleDestination&, const ExchangeScheduleDestination&) = default;
};

// One word transfer: the snapshot form of a `PendingTransfer`.
struct ExchangeScheduleTransfer {
  std::uint16_t source = 0;
  // Absolute byte address of the payload per repeat iteration, in iteration
  // order; one entry when the source is not iterated.
  std::vector<std::uint32_t> source_addresses;
  std::vector<ExchangeScheduleDestination> destinations;
  std::uint32_t words = 0;
  ExchangeItemWidth width = ExchangeItemWidth::Word32;

  friend bool operator==(const ExchangeScheduleTransfer&, const ExchangeScheduleTransfer&) = default;
};

// One exchange phase's transfers, as scheduled or as prepared.
struct ExchangeScheduleProblem {
  std::uint32_t phase = 0;
  std::vector<ExchangeScheduleTransfer> transfers;

  friend bool operator==(const ExchangeScheduleProblem&, const ExchangeScheduleProblem&) = default;
};

// Traffic of one group of logical exchanges in one phase.
struct ExchangeTrafficSummary {
  std::uint64_t logical_transfers = 0;
  // Read at the senders, each exchange once.
  std::uint64_t transmitted_bytes = 0;
  // Written at the receivers, each exchange once per destination in the group.
  std::uint64_t received_bytes = 0;
  std::set<std::uint16_t> source_tiles;
  std::set<std::uint16_t> destination_tiles;

  friend bool operator==(const ExchangeTrafficSummary&, const ExchangeTrafficSummary&) = default;
};

struct ExchangeScheduleSnapshot {
  std::uint32_t schema_version = kExchangeScheduleSchemaVersion;
  std::uint16_t tile_count = 0;
  // One per exchange phase, ascending phase id.
  std::vector<ExchangeScheduleProblem> phases;
  // Both empty unless the snapshot was captured; keyed by phase id.
  std::map<std::uint32_t, std::string> phase_labels;
  std::map<std::uint32_t, std::map<std::string, ExchangeTrafficSummary>> phase_traffic;

  friend bool operator==(const ExchangeScheduleSnapshot&, const ExchangeScheduleSnapshot&) = default;
};

}  // namespace zur_codegen::exchange
