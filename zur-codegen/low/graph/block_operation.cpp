/*
 * Implements copying, comparison and debug printing for the operation tree of a tile graph. The
 * types are mutually recursive: a region holds operations, an operation may hold a repeat, and a
 * repeat holds another region. Equality therefore passes from one operator to the next until it
 * reaches regions without repeats.
 */
#include "zur-codegen/low/graph/block_operation.hpp"

#include <utility>

#include "zur-common/debug.hpp"

namespace zur_codegen::low::graph {

using Op = BlockOperation;

// The special members are defined in this file because the header has only a forward declaration
// of BlockRepeat where Repeat is declared, while make_unique and the unique_ptr deleter need the
// complete type.
Op::Repeat::Repeat(BlockRepeat value) : repeat(std::make_unique<BlockRepeat>(std::move(value))) {}
Op::Repeat::Repeat(const Repeat& other)
    : repeat(other.repeat ? std::make_unique<BlockRepeat>(*other.repeat) : nullptr) {}
Op::Repeat::Repeat(Repeat&& other) noexcept = default;
Op::Repeat& Op::Repeat::operator=(const Repeat& other) {
  // The new copy is finished before the old repeat is released, so a throwing allocation leaves
  // this object unchanged, and the source may even sit inside the body being replaced.
  if (this != &other) repeat = other.repeat ? std::make_unique<BlockRepeat>(*other.repeat) : nullptr;
  return *this;
}
Op::Repeat& Op::Repeat::operator=(Repeat&& other) noexcept = default;
Op::Repeat::~Repeat() = default;

bool operator==(const Op::Repeat& a, const Op::Repeat& b) {
  // Two moved-from repeats compare equal; a moved-from one never equals one that still holds a
  // value.
  if (a.repeat == nullptr || b.repeat == nullptr) return a.repeat == b.repeat;
  return *a.repeat == *b.repeat;
}

bool operator==(const BlockRegion& a, const BlockRegion& b) { return a.operations == b.operations; }

bool operator==(const BlockRepeat& a, const BlockRepeat& b) {
  return a.bindings == b.bindings && a.body == b.body && a.provenance == b.provenance && a.count == b.count;
}

namespace {

void write_variant(zur_common::DebugWriter& w, const Op::Exchange& op) { w.tuple("Exchange").item(op.phase).finish(); }
void write_variant(zur_common::DebugWriter& w, const Op::Copy& op) {
  w.record("Copy").field("tile", op.tile).field("copy", op.copy).finish();
}
void write_variant(zur_common::DebugWriter& w, const Op::Kernel& op) {
  w.record("Kernel").field("tile", op.tile).field("run", op.run).finish();
}
void write_variant(zur_common::DebugWriter& w, const Op::Repeat& op) { w.tuple("Repeat").item(op.repeat).finish(); }
void write_variant(zur_common::DebugWriter& w, const Op::Checkpoint& op) {
  w.record("Checkpoint").field("parity", op.parity).field("operation", op.operation).finish();
}

}  // namespace

void write_debug(zur_common::DebugWriter& w, const BlockOperation& operation) {
  // The lambda is instantiated for every alternative, so adding one to the variant without a
  // write_variant overload fails to compile.
  std::visit([&](const auto& op) { write_variant(w, op); }, operation.value);
}

void write_debug(zur_common::DebugWriter& w, const BlockRegion& region) {
  w.record("BlockRegion").field("operations", region.operations).finish();
}

void write_debug(zur_common::DebugWriter& w, const BlockRepeat& repeat) {
  w.record("BlockRepeat")
      .field("bindings", repeat.bindings)
      .field("body", repeat.body)
      .field("provenance", repeat.provenance)
      .field("count", repeat.count)
      .finish();
}

}  // namespace zur_codegen::low::graph
