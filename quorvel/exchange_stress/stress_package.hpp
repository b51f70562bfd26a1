// A package of the exchange-stress workload, built without the compiler: its
// application, the transfers and row regions it was built from, the words
// the host reads back, and the texts that explain it without a device (the
// decoded rows of one case) and after a failed run (what the tiles were doing).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "zur-common/error.hpp"
#include "zur-driver/device.hpp"
#include "zur-exchange/phase_program_builder.hpp"
#include "zur-package/application.hpp"

namespace quorvel::exchange_stress {

// One row region of one stress case; every taking-part tile holds its row
// program at the same address.
struct StressRow {
  // Rows without a case are matched only by an absent case.
  std::optional<std::uint32_t> case_index;
  // Logical tile -> its plan words; only tiles that take part.
  std::map<std::uint16_t, std::vector<std::uint32_t>> programs;
  std::uint32_t start = 0;
  // Exclusive: start + 4 x the longest program.
  std::uint32_t end = 0;

  friend bool operator==(const StressRow&, const StressRow&) = default;
};

// One contiguous run of expected words on one logical tile.
struct ExpectedSpan {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::vector<std::uint32_t> words;

  friend bool operator==(const ExpectedSpan&, const ExpectedSpan&) = default;
};

// One transfer as it was scheduled.
struct Transfer {
  std::vector<std::uint16_t> destinations;
  // Receive byte address on each destination, same order.
  std::vector<std::uint32_t> addresses;
  zur_exchange::PhaseTransferTiming timing;
  std::uint32_t case_index = 0;
  // Source byte address on the source tile.
  std::uint32_t address = 0;
  std::uint32_t words = 0;
  // 0 when the case asked for no offset.
  std::uint32_t requested_offset = 0;
  // Cycles from the phase-entry sync at which the transfer was appended.
  std::uint32_t encoded_offset = 0;
  std::uint16_t source = 0;

  friend bool operator==(const Transfer&, const Transfer&) = default;
};

// A transfer a case asks for, before scheduling.
struct TransferSpec {
  std::vector<std::uint16_t> destinations;
  // The earliest schedule offset to use.
  std::optional<std::uint32_t> offset;
  std::uint32_t words = 0;
  std::uint16_t source = 0;

  friend bool operator==(const TransferSpec&, const TransferSpec&) = default;
};

// The identity of the data a transfer carries. A forwarded payload keeps the
// identity of its first send, so every copy has the same words.
struct Payload {
  std::vector<std::uint16_t> destinations;
  std::uint32_t case_index = 0;
  std::uint32_t words = 0;
  std::uint16_t source = 0;

  friend bool operator==(const Payload&, const Payload&) = default;
};

struct StressPackage {
  zur_package::Application application;
  // In scheduling order.
  std::vector<Transfer> transfers{};
  // In creation order.
  std::vector<StressRow> rows{};
  // In the order of the package's readback outputs.
  std::vector<ExpectedSpan> expected{};
  // Cases may use logical tiles 0 .. active_tiles - 1.
  std::uint16_t active_tiles = 0;
};

// Word `index` of a payload.
std::uint32_t payload_word(const Payload& payload, std::uint32_t index);

// Groups one map (byte address -> word) per logical tile into contiguous
// spans, tile by tile, addresses ascending.
std::vector<ExpectedSpan> memory_spans(std::span<const std::map<std::uint32_t, std::uint32_t>> maps);

// Compares the bytes collected from the "run" call with the expected spans;
// prints the readback PASS line to `err` when there were spans to check.
std::expected<void, zur_common::Error> validate_readbacks(const StressPackage& package,
                                                          std::span<const std::uint8_t> output, std::ostream& err);

// The decoded supervisor rows of one case, read from the package alone.
std::expected<std::string, zur_common::Error> static_diagnostic(const StressPackage& package, std::uint32_t case_index);

// The report attached to a failed stress run, read from the still-open
// device; stops the contexts whose program counters it reads.
std::string failure_context(const StressPackage& package, const zur_driver::Device& device);

// The exchange state of the tiles of the package's transfers, read while the
// run may still hang; read errors are printed in their fields.
std::string live_exchange_state(const StressPackage& package, const zur_driver::Device& device);

}  // namespace quorvel::exchange_stress
