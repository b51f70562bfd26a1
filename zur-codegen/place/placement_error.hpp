// Why a program could not be placed in tile SRAM: a shard without a
// computable size, an alias or repeat binding the placement cannot honour, a
// tile that runs out of SRAM, or address arithmetic beyond 32 bits. The error
// reports no underlying cause, not even for `Storage`, whose text it shows
// unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "zur-codegen/mid/layout/memory_class.hpp"
#include "zur-codegen/storage/storage_error.hpp"
#include "zur-common/error.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::place {

struct PlacementError {
  struct Storage {
    storage::StorageError error;
    friend bool operator==(const Storage&, const Storage&) = default;
  };
  // A shard index outside the graph, named by an alias or a repeat binding.
  struct InvalidAlias {
    std::uint32_t shard = 0;
    friend bool operator==(const InvalidAlias&, const InvalidAlias&) = default;
  };
  struct IncompatibleAlias {
    friend bool operator==(const IncompatibleAlias&, const IncompatibleAlias&) = default;
  };
  struct IteratedOverlap {
    friend bool operator==(const IteratedOverlap&, const IteratedOverlap&) = default;
  };
  struct IteratedStride {
    friend bool operator==(const IteratedStride&, const IteratedStride&) = default;
  };
  struct OutOfMemory {
    std::uint16_t tile = 0;
    mid::layout::MemoryClass memory_class = mid::layout::MemoryClass::Zur21Standard;
    std::uint32_t bytes = 0;
    friend bool operator==(const OutOfMemory&, const OutOfMemory&) = default;
  };
  struct Overflow {
    friend bool operator==(const Overflow&, const Overflow&) = default;
  };

  std::variant<Storage, InvalidAlias, IncompatibleAlias, IteratedOverlap, IteratedStride, OutOfMemory, Overflow> value;

  // Defined in the .cpp file: inline, each would instantiate the variant's converting
  // constructor in every file that includes this header.
  static PlacementError storage(storage::StorageError error);
  static PlacementError invalid_alias(std::uint32_t shard);
  static PlacementError incompatible_alias();
  static PlacementError iterated_overlap();
  static PlacementError iterated_stride();
  static PlacementError out_of_memory(std::uint16_t tile, mid::layout::MemoryClass memory_class,
                                      std::uint32_t bytes);
  static PlacementError overflow();

  // The fixed lower-case text with the payload filled in.
  std::string message() const;
  // Always empty: a wrapped storage error is shown in the message instead.
  std::optional<zur_common::Error> source() const { return std::nullopt; }

  friend bool operator==(const PlacementError&, const PlacementError&) = default;
};

// `Storage(Overflow)`, `InvalidAlias(7)`, `IncompatibleAlias`,
// `OutOfMemory { tile: 3, class: Zur21Interleaved, bytes: 4096 }`, ...
void write_debug(zur_common::DebugWriter& w, const PlacementError& error);

}  // namespace zur_codegen::place
