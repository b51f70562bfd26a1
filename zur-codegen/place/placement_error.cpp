/*
 * Builds placement errors and turns them into text. Both text forms dispatch with std::visit on
 * the variant inside the error: one visitor returns the message for users, the other writes the
 * structured debug form to a writer. The factories wrap a payload in its alternative, so a caller
 * need not name the variant's types.
 */
#include "zur-codegen/place/placement_error.hpp"

#include <fmt/format.h>

#include "zur-common/debug.hpp"

namespace zur_codegen::place {
namespace {

using E = PlacementError;

// std::visit needs an overload for every alternative, so a new kind of error does not compile
// until both this visitor and DebugOf handle it. As an example, tile 3, Zur21Interleaved and 4096
// bytes give "tile 3 has insufficient Zur21Interleaved SRAM for 4096 bytes".
struct MessageOf {
  std::string operator()(const E::Storage& e) const { return e.error.message(); }
  std::string operator()(const E::InvalidAlias& e) const {
    return fmt::format("shard {} refers to an invalid alias", e.shard);
  }
  std::string operator()(const E::IncompatibleAlias&) const {
    return "alias group crosses tile or memory-class boundaries";
  }
  std::string operator()(const E::IteratedOverlap&) const {
    return "repeat iterated placement constraints overlap incompatibly";
  }
  std::string operator()(const E::IteratedStride&) const {
    return "repeat iterated block is smaller than its required allocation";
  }
  std::string operator()(const E::OutOfMemory& e) const {
    return fmt::format("tile {} has insufficient {} SRAM for {} bytes", e.tile, zur_common::dbg(e.memory_class),
                       e.bytes);
  }
  std::string operator()(const E::Overflow&) const { return "placement arithmetic overflowed"; }
};

// Keeps a reference to the caller's writer, so it must not outlive it. Alternatives without a
// payload are written as a bare name.
struct DebugOf {
  zur_common::DebugWriter& w;
  void operator()(const E::Storage& e) const { w.tuple("Storage").item(e.error).finish(); }
  void operator()(const E::InvalidAlias& e) const { w.tuple("InvalidAlias").item(e.shard).finish(); }
  void operator()(const E::IncompatibleAlias&) const { w.unit("IncompatibleAlias"); }
  void operator()(const E::IteratedOverlap&) const { w.unit("IteratedOverlap"); }
  void operator()(const E::IteratedStride&) const { w.unit("IteratedStride"); }
  void operator()(const E::OutOfMemory& e) const {
    w.record("OutOfMemory").field("tile", e.tile).field("class", e.memory_class).field("bytes", e.bytes).finish();
  }
  void operator()(const E::Overflow&) const { w.unit("Overflow"); }
};

}  // namespace

std::string PlacementError::message() const { return std::visit(MessageOf{}, value); }

void write_debug(zur_common::DebugWriter& w, const PlacementError& error) { std::visit(DebugOf{w}, error.value); }

// In the factories the outer braces initialise the variant member and the inner ones name the
// alternative, which is all that tells the empty alternatives apart.
PlacementError PlacementError::storage(storage::StorageError error) { return {Storage{std::move(error)}}; }
PlacementError PlacementError::invalid_alias(std::uint32_t shard) { return {InvalidAlias{shard}}; }
PlacementError PlacementError::incompatible_alias() { return {IncompatibleAlias{}}; }
PlacementError PlacementError::iterated_overlap() { return {IteratedOverlap{}}; }
PlacementError PlacementError::iterated_stride() { return {IteratedStride{}}; }
PlacementError PlacementError::out_of_memory(std::uint16_t tile, mid::layout::MemoryClass memory_class,
                                             std::uint32_t bytes) {
  return {OutOfMemory{tile, memory_class, bytes}};
}
PlacementError PlacementError::overflow() { return {Overflow{}}; }

}  // namespace zur_codegen::place
