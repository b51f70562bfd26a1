// ElementOrder::gemm_output_group: the row group in which a GEMM writes a
// block-major result.
#include <bit>
#include <cstdint>
#include <optional>
#include <variant>

#include "zur-codegen/mid/layout/element_order.hpp"

namespace zur_codegen::mid::layout {

std::optional<std::uint16_t> ElementOrder::gemm_output_group() const {
  const auto* block_major = std::get_if<BlockMajor>(&value);
  if (block_major == nullptr) return std::nullopt;
  return std::visit(
      [](const auto& blocks) -> std::optional<std::uint16_t> {
        // The group is the row block itself, given just for column blocks 16 wide whose row block
        // is a power of two and at least 16: row blocks 16, 32 and 64 pass, while 8 and 48 yield
        // none.
        if (blocks.column_block != 16 || blocks.row_block < 16 || !std::has_single_bit(blocks.row_block)) {
          return std::nullopt;
        }
        return blocks.row_block;
      },
      block_major->order.value);
}

}  // namespace zur_codegen::mid::layout
