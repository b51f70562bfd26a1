/*
 * Builds the values that say why a kernel run could not become a tile call, and renders them as
 * text. Each factory wraps its payload in one alternative of the variant. Both renderings then
 * dispatch on the held alternative with std::visit, one for the message and one for the debug
 * form.
 */
#include "zur-codegen/kernel/kernel_materialization_error.hpp"

#include <fmt/format.h>

#include "zur-common/debug.hpp"

namespace zur_codegen::kernel {
namespace {

using E = KernelMaterializationError;

// There is one overload per alternative and no generic fallback, so an alternative added to the
// variant stops std::visit from compiling until it gets a text here.
struct MessageOf {
  std::string operator()(const E::Abi& e) const { return e.error.message(); }
  std::string operator()(const E::Storage& e) const { return e.error.message(); }
  std::string operator()(const E::UnplacedShard& e) const {
    return fmt::format("shard {} has no assigned address", e.shard);
  }
  // A count of 0 can also stand for a traversal that is not regular, so the text "has 0 physical
  // byte spans" does not prove the view is empty.
  std::string operator()(const E::FragmentedView& e) const {
    return fmt::format("kernel operand view of shard {} has {} physical byte spans", e.shard, e.spans);
  }
  std::string operator()(const E::AddressOverflow&) const { return "placed kernel address overflowed"; }
};

struct DebugOf {
  // Borrowed for the length of one std::visit call.
  zur_common::DebugWriter& w;
  void operator()(const E::Abi& e) const { w.tuple("Abi").item(e.error).finish(); }
  void operator()(const E::Storage& e) const { w.tuple("Storage").item(e.error).finish(); }
  void operator()(const E::UnplacedShard& e) const { w.tuple("UnplacedShard").item(e.shard).finish(); }
  void operator()(const E::FragmentedView& e) const {
    w.record("FragmentedView").field("shard", e.shard).field("spans", e.spans).finish();
  }
  void operator()(const E::AddressOverflow&) const { w.unit("AddressOverflow"); }
};

}  // namespace

std::string KernelMaterializationError::message() const { return std::visit(MessageOf{}, value); }

void write_debug(zur_common::DebugWriter& w, const KernelMaterializationError& error) {
  std::visit(DebugOf{w}, error.value);
}

KernelMaterializationError KernelMaterializationError::abi(low::call::KernelAbiError error) {
  return {Abi{std::move(error)}};
}
KernelMaterializationError KernelMaterializationError::storage(storage::StorageError error) {
  return {Storage{std::move(error)}};
}
KernelMaterializationError KernelMaterializationError::unplaced_shard(std::uint32_t shard) {
  return {UnplacedShard{shard}};
}
KernelMaterializationError KernelMaterializationError::fragmented_view(std::uint32_t shard, std::size_t spans) {
  return {FragmentedView{shard, spans}};
}
KernelMaterializationError KernelMaterializationError::address_overflow() { return {AddressOverflow{}}; }

}  // namespace zur_codegen::kernel
