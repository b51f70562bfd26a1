// Why a kernel run could not become a call on its tile: the call ABI refused
// the run, a view's storage could not be walked, a shard has no address, an
// operand is not one contiguous run of bytes, or an address left 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "zur-codegen/low/call/kernel_abi_error.hpp"
#include "zur-codegen/storage/storage_error.hpp"
#include "zur-common/error.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::kernel {

struct KernelMaterializationError {
  struct Abi {
    low::call::KernelAbiError error;
    friend bool operator==(const Abi&, const Abi&) = default;
  };
  struct Storage {
    storage::StorageError error;
    friend bool operator==(const Storage&, const Storage&) = default;
  };
  struct UnplacedShard {
    std::uint32_t shard = 0;
    friend bool operator==(const UnplacedShard&, const UnplacedShard&) = default;
  };
  struct FragmentedView {
    std::uint32_t shard = 0;
    // The spans of a regular traversal; 0 when the traversal is not regular.
    std::size_t spans = 0;
    friend bool operator==(const FragmentedView&, const FragmentedView&) = default;
  };
  struct AddressOverflow {
    friend bool operator==(const AddressOverflow&, const AddressOverflow&) = default;
  };

  std::variant<Abi, Storage, UnplacedShard, FragmentedView, AddressOverflow> value;

  // Defined in the .cpp file: inline, each would instantiate the variant's converting
  // constructor in every file that includes this header.
  static KernelMaterializationError abi(low::call::KernelAbiError error);
  static KernelMaterializationError storage(storage::StorageError error);
  static KernelMaterializationError unplaced_shard(std::uint32_t shard);
  static KernelMaterializationError fragmented_view(std::uint32_t shard, std::size_t spans);
  static KernelMaterializationError address_overflow();

  // The fixed text with the payload filled in; `Abi` and `Storage` show the
  // wrapped error's text alone.
  std::string message() const;
  // Always empty: the wrapped error's text is already the message, so a
  // chain shows it once.
  std::optional<zur_common::Error> source() const { return std::nullopt; }

  friend bool operator==(const KernelMaterializationError&, const KernelMaterializationError&) = default;
};

// The variant name with its payload: `Abi(RequirementMismatch)`,
// `FragmentedView { shard: 7, spans: 2 }`, `AddressOverflow`.
void write_debug(zur_common::DebugWriter& w, const KernelMaterializationError& error);

}  // namespace zur_codegen::kernel
