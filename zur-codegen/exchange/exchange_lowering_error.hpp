// Why an exchange phase could not be lowered: the encoder or a byte traversal
// refused (their texts shown unchanged), a shard without an address, a
// payload the fabric cannot move, address arithmetic beyond 32 bits, a
// structured repeat whose iterations cannot share one row, a bad snapshot, or
// a broken internal invariant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zur-codegen/storage/storage_error.hpp"
#include "zur-common/error.hpp"
#include "zur-exchange/exchange_error.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::exchange {

struct ExchangeLoweringError {
  struct Exchange {
    zur_exchange::ExchangeError error;
    friend bool operator==(const Exchange&, const Exchange&) = default;
  };
  struct Storage {
    storage::StorageError error;
    friend bool operator==(const Storage&, const Storage&) = default;
  };
  struct UnplacedShard {
    friend bool operator==(const UnplacedShard&, const UnplacedShard&) = default;
  };
  struct InvalidDestination {
    friend bool operator==(const InvalidDestination&, const InvalidDestination&) = default;
  };
  struct UnalignedPayload {
    friend bool operator==(const UnalignedPayload&, const UnalignedPayload&) = default;
  };
  struct SizeMismatch {
    friend bool operator==(const SizeMismatch&, const SizeMismatch&) = default;
  };
  struct Overflow {
    friend bool operator==(const Overflow&, const Overflow&) = default;
  };
  // A fixed text of static storage saying what differs between iterations.
  struct IncompatibleRepeatRows {
    std::string_view reason;
    friend bool operator==(const IncompatibleRepeatRows&, const IncompatibleRepeatRows&) = default;
  };
  struct DiagnosticTile {
    std::uint16_t tile = 0;
    friend bool operator==(const DiagnosticTile&, const DiagnosticTile&) = default;
  };
  struct InvalidSnapshot {
    std::string reason;
    friend bool operator==(const InvalidSnapshot&, const InvalidSnapshot&) = default;
  };
  struct Invariant {
    std::string reason;
    friend bool operator==(const Invariant&, const Invariant&) = default;
  };

  // Alternative order is part of the error's identity.
  std::variant<Exchange, Storage, UnplacedShard, InvalidDestination, UnalignedPayload, SizeMismatch, Overflow,
               IncompatibleRepeatRows, DiagnosticTile, InvalidSnapshot, Invariant>
      value;

  // Defined in the .cpp file: inline, each would instantiate the variant's converting
  // constructor in every file that includes this header.
  static ExchangeLoweringError exchange(zur_exchange::ExchangeError error);
  static ExchangeLoweringError storage(storage::StorageError error);
  static ExchangeLoweringError unplaced_shard();
  static ExchangeLoweringError invalid_destination();
  static ExchangeLoweringError unaligned_payload();
  static ExchangeLoweringError size_mismatch();
  static ExchangeLoweringError overflow();
  // Invariant "placement stopped": the lowering was asked to stop.
  static ExchangeLoweringError stopped();
  static ExchangeLoweringError incompatible_repeat_rows(std::string_view reason);
  static ExchangeLoweringError diagnostic_tile(std::uint16_t tile);
  static ExchangeLoweringError invalid_snapshot(std::string reason);
  static ExchangeLoweringError invariant(std::string reason);

  // The fixed text with the payload filled in; `Exchange` and `Storage` show
  // the wrapped error's text alone.
  std::string message() const;
  // Always empty: a wrapped error is shown in the message instead, so a chain
  // of errors shows its text once.
  std::optional<zur_common::Error> source() const { return std::nullopt; }

  friend bool operator==(const ExchangeLoweringError&, const ExchangeLoweringError&) = default;
};

// The variant name, with its payload in parentheses: `Overflow`,
// `Exchange(Tile(7))`, `DiagnosticTile(3)`, `Invariant("...")`.
void write_debug(zur_common::DebugWriter& w, const ExchangeLoweringError& error);

}  // namespace zur_codegen::exchange
