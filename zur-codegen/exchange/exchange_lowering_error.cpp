/*
 * Builds lowering errors and renders them in two ways, as a readable message and as a debug form.
 * Both renderings visit the variant with a function object that has one overload per alternative
 * and no catch-all, so a new alternative does not compile until both handle it. The factories wrap
 * their payload in its alternative and then in the error itself. Overloads are picked by type, so
 * two alternatives with the same payload, such as `InvalidSnapshot` and `Invariant`, stay
 * distinct.
 */
#include "zur-codegen/exchange/exchange_lowering_error.hpp"

#include <fmt/format.h>

#include "zur-common/debug.hpp"

namespace zur_codegen::exchange {
namespace {

using E = ExchangeLoweringError;

// Wrapped errors pass their own text through without a prefix. The other alternatives return a
// fixed sentence, with the reason or tile number formatted in where there is one: tile 3 gives
// "exchange diagnostic refers to missing tile 3".
struct MessageOf {
  std::string operator()(const E::Exchange& e) const { return e.error.message(); }
  std::string operator()(const E::Storage& e) const { return e.error.message(); }
  std::string operator()(const E::UnplacedShard&) const { return "exchange refers to an unplaced shard"; }
  std::string operator()(const E::InvalidDestination&) const { return "exchange destination is not writable"; }
  std::string operator()(const E::UnalignedPayload&) const {
    return "exchange payload is not a nonempty whole number of words";
  }
  std::string operator()(const E::SizeMismatch&) const { return "exchange source and destination byte counts differ"; }
  std::string operator()(const E::Overflow&) const { return "exchange address arithmetic overflowed"; }
  std::string operator()(const E::IncompatibleRepeatRows& e) const {
    return fmt::format("structured-repeat exchange incompatibility: {}", e.reason);
  }
  std::string operator()(const E::DiagnosticTile& e) const {
    return fmt::format("exchange diagnostic refers to missing tile {}", e.tile);
  }
  std::string operator()(const E::InvalidSnapshot& e) const {
    return fmt::format("invalid exchange-schedule snapshot: {}", e.reason);
  }
  std::string operator()(const E::Invariant& e) const {
    return fmt::format("exchange-schedule invariant failed: {}", e.reason);
  }
};

// Holds the caller's writer by reference, so it is built for one visit and not kept. Alternatives
// without a payload are written as a unit, the others as a tuple of one item.
struct DebugOf {
  zur_common::DebugWriter& w;
  void operator()(const E::Exchange& e) const { w.tuple("Exchange").item(e.error).finish(); }
  void operator()(const E::Storage& e) const { w.tuple("Storage").item(e.error).finish(); }
  void operator()(const E::UnplacedShard&) const { w.unit("UnplacedShard"); }
  void operator()(const E::InvalidDestination&) const { w.unit("InvalidDestination"); }
  void operator()(const E::UnalignedPayload&) const { w.unit("UnalignedPayload"); }
  void operator()(const E::SizeMismatch&) const { w.unit("SizeMismatch"); }
  void operator()(const E::Overflow&) const { w.unit("Overflow"); }
  void operator()(const E::IncompatibleRepeatRows& e) const {
    w.tuple("IncompatibleRepeatRows").item(e.reason).finish();
  }
  void operator()(const E::DiagnosticTile& e) const { w.tuple("DiagnosticTile").item(e.tile).finish(); }
  void operator()(const E::InvalidSnapshot& e) const { w.tuple("InvalidSnapshot").item(e.reason).finish(); }
  void operator()(const E::Invariant& e) const { w.tuple("Invariant").item(e.reason).finish(); }
};

}  // namespace

std::string ExchangeLoweringError::message() const { return std::visit(MessageOf{}, value); }

void write_debug(zur_common::DebugWriter& w, const ExchangeLoweringError& error) {
  std::visit(DebugOf{w}, error.value);
}

// The inner braces build the alternative and the outer ones the error around it; this works
// because the struct has no constructors of its own.
ExchangeLoweringError ExchangeLoweringError::exchange(zur_exchange::ExchangeError error) { return {Exchange{error}}; }
ExchangeLoweringError ExchangeLoweringError::storage(storage::StorageError error) {
  return {Storage{std::move(error)}};
}
ExchangeLoweringError ExchangeLoweringError::unplaced_shard() { return {UnplacedShard{}}; }
ExchangeLoweringError ExchangeLoweringError::invalid_destination() { return {InvalidDestination{}}; }
ExchangeLoweringError ExchangeLoweringError::unaligned_payload() { return {UnalignedPayload{}}; }
ExchangeLoweringError ExchangeLoweringError::size_mismatch() { return {SizeMismatch{}}; }
ExchangeLoweringError ExchangeLoweringError::overflow() { return {Overflow{}}; }
// Has no alternative of its own: a stopped run differs from other invariant failures only by its
// text, and its message reads "exchange-schedule invariant failed: placement stopped".
ExchangeLoweringError ExchangeLoweringError::stopped() { return invariant("placement stopped"); }
// Keeps the view and not a copy of the text, so the argument must outlive the error; a string
// literal does, a formatted temporary would leave it dangling. The snapshot and invariant
// factories own their strings and accept formatted text.
ExchangeLoweringError ExchangeLoweringError::incompatible_repeat_rows(std::string_view reason) {
  return {IncompatibleRepeatRows{reason}};
}
ExchangeLoweringError ExchangeLoweringError::diagnostic_tile(std::uint16_t tile) { return {DiagnosticTile{tile}}; }
ExchangeLoweringError ExchangeLoweringError::invalid_snapshot(std::string reason) {
  return {InvalidSnapshot{std::move(reason)}};
}
ExchangeLoweringError ExchangeLoweringError::invariant(std::string reason) { return {Invariant{std::move(reason)}}; }

}  // namespace zur_codegen::exchange
