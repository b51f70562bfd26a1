// The one error of shard storage geometry and byte traversals: a view that is
// not inside its shard, a shard whose extents do not fit its element order's
// block shape, or a byte size that does not fit 32 bits. It has no underlying
// cause; the lowering and tile-level layers wrap it without rewording it.
#pragma once

#include <string>
#include <variant>

#include "zur-codegen/mid/layout/element_order.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::storage {

struct StorageError {
  // A view names another shard than the one supplied.
  struct WrongShard {
    friend bool operator==(const WrongShard&, const WrongShard&) = default;
  };
  struct InvalidView {
    friend bool operator==(const InvalidView&, const InvalidView&) = default;
  };
  struct MatrixRank {
    friend bool operator==(const MatrixRank&, const MatrixRank&) = default;
  };
  struct AmpBlock {
    mid::layout::AmpOrder role;
    friend bool operator==(const AmpBlock&, const AmpBlock&) = default;
  };
  struct BlockMajorBlock {
    mid::layout::BlockMajorOrder order;
    friend bool operator==(const BlockMajorBlock&, const BlockMajorBlock&) = default;
  };
  struct Overflow {
    friend bool operator==(const Overflow&, const Overflow&) = default;
  };

  std::variant<WrongShard, InvalidView, MatrixRank, AmpBlock, BlockMajorBlock, Overflow> value;

  // Defined in the .cpp file: inline, each would instantiate the variant's converting
  // constructor in every file that includes this header.
  static StorageError wrong_shard();
  static StorageError invalid_view();
  static StorageError matrix_rank();
  static StorageError amp_block(mid::layout::AmpOrder role);
  static StorageError block_major_block(mid::layout::BlockMajorOrder order);
  static StorageError overflow();

  // The fixed lower-case text with the payload filled in.
  std::string message() const;

  friend bool operator==(const StorageError&, const StorageError&) = default;
};

// The variant name, with its field for the two record variants:
// `InvalidView`, `AmpBlock { role: Left }`.
void write_debug(zur_common::DebugWriter& w, const StorageError& error);

}  // namespace zur_codegen::storage
