/*
 * Feeds a table of relocation types, values and offsets to apply_relocation, each on a fresh
 * 16-byte section filled with 0xAA. The fill makes untouched bits visible, so an accepted row
 * checks both the stored field and the bits around it. A refused row checks the error text and
 * that the section is unchanged. Many rows come in pairs, with the largest value that fits
 * followed by the first that does not.
 */
#include "zur-elf/relocation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_object.hpp"

namespace zur_elf::relocation_test {
namespace {

// Passed as the base to every call. Types 6 and 9 store the distance from it in words: kBase +
// 0x3FFFC gives 0x3FFFC / 4 = 0xFFFF, the largest that fits, and a value below kBase is refused.
constexpr std::uint32_t kBase = 0x4C000;

// As an example of a row, type 7 with value 0xFFFFC stores 0xFFFFC / 4 = 0x3FFFF in the low 18
// bits. The upper 14 bits keep the fill, so 0xAAAAAAAA becomes 0xAAABFFFF.
struct Case {
  std::uint32_t type;
  std::uint64_t value;
  // The whole write has to fit in the 16 bytes: a four-byte type fits at 12 but not at 13, and the
  // eight-byte type 5 fits at 8 but not at 9.
  std::size_t offset;
  // Expected: the word at the offset afterwards (or the 8 bytes for type 5), or the error text.
  std::uint64_t stored;
  // Null means the relocation must succeed. Otherwise this is the message without its "link error:
  // " prefix, and stored is not looked at.
  const char* error;
};

// Every case starts from 16 bytes of 0xAA, so W = 0xAAAAAAAA.
const Case kCases[] = {
    {0, 0xFFFFFFFFFFFF, 0, 0xAAAAAAAA, nullptr},
    {1, 0x7F, 3, 0x7FAAAAAA, nullptr},
    {1, 0x100, 0, 0, "unrepresentable relocation type 1 value 0x100"},
    {1, 0x1, 16, 0, "unrepresentable relocation type 1 value 0x1"},
    {2, 0xBEEF, 0, 0xAAAABEEF, nullptr},
    {2, 0x10000, 0, 0, "unrepresentable relocation type 2 value 0x10000"},
    {2, 0x1, 15, 0, "relocation outside section"},
    {2, 0x1, 16, 0, "relocation outside section"},
    {3, 0x12345, 0, 0xAAA12345, nullptr},
    {3, 0x100000, 0, 0, "unrepresentable relocation type 3 value 0x100000"},
    {3, 0x1, 13, 0, "relocation outside section"},
    {4, 0xDEADBEEF, 12, 0xDEADBEEF, nullptr},
    {4, 0x100000000, 0, 0, "unrepresentable relocation type 4 value 0x100000000"},
    {5, 0x0102030405060708, 8, 0x0102030405060708, nullptr},
    {5, 0x1, 9, 0, "relocation outside section"},
    {6, kBase + 0x3FFFC, 0, 0xAAAAFFFF, nullptr},
    {6, kBase + 0x40000, 0, 0, "unrepresentable relocation type 6 value 0x10000"},
    {6, kBase + 2, 0, 0, "unrepresentable relocation type 6 value 0x2"},
    {6, kBase - 4, 0, 0, "unrepresentable relocation type 6 value 0x4bffc"},
    {7, 0xFFFFC, 0, 0xAAABFFFF, nullptr},
    {7, 0x100000, 0, 0, "unrepresentable relocation type 7 value 0x40000"},
    {7, 0x6, 0, 0, "unrepresentable relocation type 7 value 0x6"},
    {8, 0x1FFFFC, 0, 0xAAAFFFFF, nullptr},
    {8, 0x4, 0, 0xAAA80001, nullptr},
    {8, 0x200000, 0, 0, "unrepresentable relocation type 8 value 0x80000"},
    {8, 0x2, 0, 0, "unrepresentable relocation type 8 value 0x2"},
    {9, kBase + 0x3FFFC, 0, 0xAAAFAFFF, nullptr},
    {9, kBase + 0x4, 0, 0xAAA0A001, nullptr},
    {9, kBase + 0x40000, 0, 0, "unrepresentable relocation type 9 value 0x10000"},
    {9, kBase + 2, 0, 0, "unrepresentable relocation type 9 value 0x4c002"},
    {9, kBase - 4, 0, 0, "unrepresentable relocation type 9 value 0x4bffc"},
    {9, kBase, 14, 0, "relocation outside section"},
    {14, 0x7FFF8, 0, 0xAAAAFFFF, nullptr},
    {14, 0x80000, 0, 0, "unrepresentable relocation type 14 value 0x10000"},
    {14, 0x4, 0, 0, "unrepresentable relocation type 14 value 0x4"},
    {15, 0x30, 0, 0xAAAA0003, nullptr},
    {15, 0x100000, 0, 0, "unrepresentable relocation type 15 value 0x10000"},
    {15, 0x8, 0, 0, "unrepresentable relocation type 15 value 0x8"},
    {16, 0x1FFFE0, 0, 0xAAAAFFFF, nullptr},
    {16, 0x10, 0, 0, "unrepresentable relocation type 16 value 0x10"},
    {17, 0x1FFFFF, 0, 0xAABFFFFF, nullptr},
    {17, 0x200000, 0, 0, "unrepresentable relocation type 17 value 0x200000"},
    {10, 0, 0, 0, "unknown ZUR relocation 10"},
    {12, 0, 0, 0, "unknown ZUR relocation 12"},
    {13, 0, 0, 0, "unknown ZUR relocation 13"},
    {18, 0, 0, 0, "unknown ZUR relocation 18"},
    {255, 0, 0, 0, "unknown ZUR relocation 255"},
};

TEST(ApplyRelocation, ChecksAndStoresEveryType) {
  for (const Case& c : kCases) {
    // All rows share the same expectations, so the trace is what tells which row failed.
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " value 0x" << std::hex << c.value << " offset "
                                      << std::dec << c.offset);
    std::vector<std::uint8_t> bytes(16, 0xAA);
    auto result = apply_relocation(bytes, c.offset, c.type, c.value, kBase);
    if (c.error != nullptr) {
      // This has to stop the test on an unexpected success, because the next line reads the error.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), std::string("link error: ") + c.error);
      EXPECT_EQ(bytes, std::vector<std::uint8_t>(16, 0xAA)) << "a failed relocation stores nothing";
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    if (c.type == 5) {
      // Joins the low word at the offset with the high word four bytes later. The high word is
      // widened first, since shifting a 32-bit value by 32 is undefined.
      std::uint64_t v = testing::word_at(bytes, c.offset) | std::uint64_t{testing::word_at(bytes, c.offset + 4)} << 32;
      EXPECT_EQ(v, c.stored);
    } else if (c.type == 1) {
      // The accepted type 1 row writes byte 3, which is the top byte of the word at 0: 0x7FAAAAAA.
      EXPECT_EQ(testing::word_at(bytes, 0), c.stored);
    } else {
      EXPECT_EQ(testing::word_at(bytes, c.offset), c.stored) << std::hex << testing::word_at(bytes, c.offset);
    }
  }
}

}  // namespace
}  // namespace zur_elf::relocation_test
