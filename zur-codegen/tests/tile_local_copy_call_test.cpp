/*
 * Checks which copy routine is chosen for a copy inside a tile, and with which arguments. A table
 * of copies, contiguous by default or strided, is run through the selection and compared with the
 * expected call, or with no call when the copy is refused.
 */
#include "zur-codegen/tile/local_copy_call.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "zur-common/debug.hpp"

namespace {

using zur_codegen::low::copy::CopyOperation;
using zur_codegen::low::copy::CopyPattern;
using zur_codegen::low::graph::BlockValueId;
using zur_codegen::tile::LocalCopyCall;

// The two shards are the same in every case; only offsets, length and pattern vary, so they alone
// decide the routine.
CopyOperation<BlockValueId> copy(std::uint32_t source_offset, std::uint32_t destination_offset, std::uint32_t bytes,
                                 CopyPattern pattern = {}) {
  return {BlockValueId{4}, source_offset, BlockValueId{5}, destination_offset, bytes, pattern};
}

CopyPattern strided(std::uint32_t rows, std::uint32_t row_bytes, std::uint32_t source_stride,
                    std::uint32_t destination_stride) {
  return {CopyPattern::Strided{rows, row_bytes, source_stride, destination_stride}};
}

TEST(LocalCopyCall, WidestRoutineTheOffsetsAndLengthAllow) {
  struct Case {
    const char* name;
    CopyOperation<BlockValueId> copy;
    // Empty when the copy is refused: here for no bytes, an odd length or offset, or strided rows
    // that are inconsistent, single, empty or not made of whole words.
    std::optional<LocalCopyCall> call;
  };
  // The arguments count units of the routine. 104 bytes are 2 blocks of 48 plus 1 doubleword,
  // giving {2, 1}; 40 bytes are under one block, so they go as 10 words. Strided calls take units
  // per row, rows and both strides in bytes: rows of 16 bytes are 2 doublewords, but a stride of
  // 36 forces 4 words. The last case has a product of exactly 2^32, which would wrap to 0 and
  // match its byte count.
  const Case cases[] = {
      {"48 bytes, 8-aligned", copy(8, 16, 48), LocalCopyCall{"copy_u64", {1, 0}}},
      {"104 bytes, 8-aligned", copy(0, 0, 104), LocalCopyCall{"copy_u64", {2, 1}}},
      {"40 bytes, 8-aligned", copy(8, 0, 40), LocalCopyCall{"static_copy_u32", {10}}},
      {"48 bytes, 4-aligned source", copy(4, 0, 48), LocalCopyCall{"static_copy_u32", {12}}},
      {"6 bytes, 2-aligned", copy(2, 6, 6), LocalCopyCall{"static_copy_u16", {3}}},
      {"3 bytes", copy(0, 0, 3), std::nullopt},
      {"no bytes", copy(0, 0, 0), std::nullopt},
      {"odd destination", copy(0, 1, 8), std::nullopt},
      {"strided doublewords", copy(8, 16, 64, strided(4, 16, 32, 64)),
       LocalCopyCall{"copy_strided_u64", {2, 4, 32, 64}}},
      {"strided words", copy(8, 4, 48, strided(4, 12, 16, 24)), LocalCopyCall{"copy_strided_u32", {3, 4, 16, 24}}},
      {"strided stride of 4 bytes", copy(0, 0, 64, strided(4, 16, 36, 64)),
       LocalCopyCall{"copy_strided_u32", {4, 4, 36, 64}}},
      {"strided halfwords", copy(0, 0, 12, strided(2, 6, 8, 8)), std::nullopt},
      {"strided rows not adding up", copy(0, 0, 60, strided(4, 16, 32, 32)), std::nullopt},
      {"strided single row", copy(0, 0, 16, strided(1, 16, 32, 32)), std::nullopt},
      {"strided empty rows", copy(0, 0, 0, strided(4, 0, 32, 32)), std::nullopt},
      {"strided rows past 2^32", copy(0, 0, 0, strided(0x10000, 0x10000, 8, 8)), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto call = zur_codegen::tile::local_copy_call(c.copy);
    EXPECT_EQ(call, c.call) << c.name;
  }
}

}  // namespace
