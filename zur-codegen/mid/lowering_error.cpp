/*
 * Renders a lowering error either as a sentence for users or as a debug form that names the
 * variant. Each form has one overload per alternative, and `std::visit` picks the overload from
 * the alternative held. The visitors are generic, so a new alternative needs an overload in both
 * sets before the code compiles.
 */
#include "zur-codegen/mid/lowering_error.hpp"

#include <fmt/format.h>

#include "zur-common/debug.hpp"

namespace zur_codegen::mid {
namespace {

using E = LoweringError;
using zur_common::dbg;

std::string text(const E::InvalidImplementation&) { return "selected operator implementation is invalid"; }
std::string text(const E::MemoryProfile& e) { return fmt::format("cannot write planner memory profile: {}", e.text); }
std::string text(const E::Layout& e) { return e.error.message(); }
std::string text(const E::Storage& e) { return e.error.message(); }
std::string text(const E::EmptyTileGroup&) { return "mid-level lowering requires a nonzero tile count"; }
std::string text(const E::MissingInputType& e) {
  return fmt::format("no tensor type was supplied for graph input {}", dbg(e.value));
}
std::string text(const E::MissingShape& e) { return fmt::format("graph has no stored shape for value {}", dbg(e.value)); }
std::string text(const E::NoCandidate& e) {
  // This local string hides the `text` overloads for the rest of the body, so none of them can be
  // called here by plain name.
  std::string text = fmt::format("operation {} has no legal format candidate", dbg(e.operation));
  // The reason is appended only when the size of the result explains the failure. A shortfall of
  // 500000 bytes against a limit of 424880 puts both numbers after the colon; otherwise the
  // sentence ends at the operation.
  if (e.shortfall) {
    text += fmt::format(": its result needs at least {} bytes on every tile, more than the {} bytes of the largest "
                        "allocation a tile can make",
                        e.shortfall->bytes_per_tile, e.shortfall->allocation_limit);
  }
  return text;
}
std::string text(const E::UnsupportedGemmBatching& e) {
  return fmt::format(
      "GEMM operation {} has per-batch right operands; only weights broadcast across every batch dimension are "
      "currently supported",
      dbg(e.operation));
}
std::string text(const E::UnknownValue& e) {
  return fmt::format("internal lowering error: value {} is unavailable", dbg(e.value));
}

// Variants without a payload are written as a bare name and the others as a tuple.
void write_variant(zur_common::DebugWriter& w, const E::InvalidImplementation&) { w.unit("InvalidImplementation"); }
void write_variant(zur_common::DebugWriter& w, const E::MemoryProfile& e) {
  w.tuple("MemoryProfile").item(e.text).finish();
}
void write_variant(zur_common::DebugWriter& w, const E::Layout& e) { w.tuple("Layout").item(e.error).finish(); }
void write_variant(zur_common::DebugWriter& w, const E::Storage& e) { w.tuple("Storage").item(e.error).finish(); }
void write_variant(zur_common::DebugWriter& w, const E::EmptyTileGroup&) { w.unit("EmptyTileGroup"); }
void write_variant(zur_common::DebugWriter& w, const E::MissingInputType& e) {
  w.tuple("MissingInputType").item(e.value).finish();
}
void write_variant(zur_common::DebugWriter& w, const E::MissingShape& e) {
  w.tuple("MissingShape").item(e.value).finish();
}
void write_variant(zur_common::DebugWriter& w, const E::NoCandidate& e) {
  // The tuple is kept in a variable because its number of items varies, and `finish` must come
  // after the last one.
  auto tuple = w.tuple("NoCandidate");
  tuple.item(e.operation);
  // The two figures are written flat, without a nested optional or struct: three items mean a
  // shortfall is present, one means it is absent.
  if (e.shortfall) tuple.item(e.shortfall->bytes_per_tile).item(e.shortfall->allocation_limit);
  tuple.finish();
}
void write_variant(zur_common::DebugWriter& w, const E::UnsupportedGemmBatching& e) {
  w.tuple("UnsupportedGemmBatching").item(e.operation).finish();
}
void write_variant(zur_common::DebugWriter& w, const E::UnknownValue& e) {
  w.tuple("UnknownValue").item(e.value).finish();
}

}  // namespace

std::string LoweringError::message() const {
  return std::visit([](const auto& e) { return text(e); }, value);
}

void write_debug(zur_common::DebugWriter& w, const LoweringError& error) {
  std::visit([&](const auto& e) { write_variant(w, e); }, error.value);
}

}  // namespace zur_codegen::mid
