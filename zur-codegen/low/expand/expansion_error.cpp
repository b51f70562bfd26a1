/*
 * Renders an expansion error in two forms by visiting its variant: `text` overloads build the
 * user-facing sentence, `write_variant` overloads the debug form. A new alternative needs an
 * overload in both sets, or the visits no longer compile. Layout and storage errors are the two
 * that wrap another error, and `source` exposes it for error chains.
 */
#include "zur-codegen/low/expand/expansion_error.hpp"

#include <fmt/format.h>

#include "zur-common/debug.hpp"

namespace zur_codegen::low::expand {
namespace {

using E = ExpansionError;
using zur_common::dbg;

std::string text(const E::EmptyTileGroup&) { return "tile expansion requires a nonzero tile count"; }
std::string text(const E::UnknownValue& e) { return fmt::format("value {} does not exist", dbg(e.value)); }
std::string text(const E::ResultArity&) { return "operation must have exactly one result"; }
// Without any context the plain sentence is returned. As soon as one of the three fields is set,
// all three are printed, so a failure that knows only its tile still shows the operation and value
// as absent.
std::string text(const E::InvalidOperatorPlan& e) {
  std::string text = "operator plan is incompatible with its values or block dimensions";
  if (!e.operation && !e.value && !e.tile) return text;
  return fmt::format("{} (operation {}, value {}, tile {})", text, dbg(e.operation), dbg(e.value), dbg(e.tile));
}
std::string text(const E::InvalidConversionPlan&) { return "conversion plan is incompatible with its input or output"; }
std::string text(const E::InvalidRepeat&) {
  return "repeat structure is inconsistent with its inputs, arguments, yields, or results";
}
// The number is an index into the repeat's carried values, not a value id, so it is printed bare.
std::string text(const E::RepeatRequiresInPlace& e) {
  return fmt::format("repeat carried value {} cannot alias its body argument", e.carried);
}
std::string text(const E::InvalidIteratedBlocks& e) {
  return fmt::format("repeat iterated input {} cannot be represented as equal contiguous blocks", e.iterated);
}
std::string text(const E::IdOverflow&) { return "too many logical shards or exchange phases"; }
// The inner message is appended whole after the prefix, so a change to the lower layer's wording
// shows up here too.
std::string text(const E::Layout& e) { return fmt::format("invalid tensor layout: {}", e.error.message()); }
std::string text(const E::Storage& e) { return fmt::format("invalid tensor storage view: {}", e.error.message()); }

void write_variant(zur_common::DebugWriter& w, const E::EmptyTileGroup&) { w.unit("EmptyTileGroup"); }
void write_variant(zur_common::DebugWriter& w, const E::UnknownValue& e) {
  w.tuple("UnknownValue").item(e.value).finish();
}
void write_variant(zur_common::DebugWriter& w, const E::ResultArity&) { w.unit("ResultArity"); }
// Follows the same rule as `text`: a bare name when no field is set, otherwise a record with all
// three fields, including the absent ones.
void write_variant(zur_common::DebugWriter& w, const E::InvalidOperatorPlan& e) {
  if (!e.operation && !e.value && !e.tile) {
    w.unit("InvalidOperatorPlan");
    return;
  }
  w.record("InvalidOperatorPlan").field("operation", e.operation).field("value", e.value).field("tile", e.tile).finish();
}
void write_variant(zur_common::DebugWriter& w, const E::InvalidConversionPlan&) { w.unit("InvalidConversionPlan"); }
void write_variant(zur_common::DebugWriter& w, const E::InvalidRepeat&) { w.unit("InvalidRepeat"); }
void write_variant(zur_common::DebugWriter& w, const E::RepeatRequiresInPlace& e) {
  w.tuple("RepeatRequiresInPlace").item(e.carried).finish();
}
void write_variant(zur_common::DebugWriter& w, const E::InvalidIteratedBlocks& e) {
  w.tuple("InvalidIteratedBlocks").item(e.iterated).finish();
}
void write_variant(zur_common::DebugWriter& w, const E::IdOverflow&) { w.unit("IdOverflow"); }
// Passes the wrapped error itself to the writer rather than its message, so the debug form nests
// the inner variant.
void write_variant(zur_common::DebugWriter& w, const E::Layout& e) { w.tuple("Layout").item(e.error).finish(); }
void write_variant(zur_common::DebugWriter& w, const E::Storage& e) { w.tuple("Storage").item(e.error).finish(); }

}  // namespace

// The visit picks the `text` overload by the type of the held alternative.
std::string ExpansionError::message() const {
  return std::visit([](const auto& e) { return text(e); }, value);
}

// Only the wrapping alternatives have a cause to report; for the others the message already holds
// everything known.
std::optional<zur_common::Error> ExpansionError::source() const {
  if (const auto* layout = std::get_if<Layout>(&value)) return zur_common::chain_of(layout->error);
  if (const auto* storage = std::get_if<Storage>(&value)) return zur_common::chain_of(storage->error);
  return std::nullopt;
}

void write_debug(zur_common::DebugWriter& w, const ExpansionError& error) {
  std::visit([&](const auto& e) { write_variant(w, e); }, error.value);
}

}  // namespace zur_codegen::low::expand
