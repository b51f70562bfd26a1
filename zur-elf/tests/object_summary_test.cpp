/*
 * Runs inspect_object on ELF objects built in memory and checks both what it refuses and what it
 * reports. The refusal tests take a valid object, then shorten it or overwrite fields at their
 * ELF32 header offsets, and compare the error text that inspect_error returns. Errors about the
 * kind of file start with "link error: ", and those about a damaged layout with "object error: ".
 * The last test builds one object with many kinds of symbol and relocation and checks each list of
 * the summary.
 */
#include "zur-elf/object_summary.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include "test_object.hpp"

namespace zur_elf {
namespace {

using testing::TestObject;
using zur_sim::sdk::RelocationFormat;

// Folds success and failure into one string, so that an object accepted by mistake shows up as
// "inspected" in a comparison with the expected error.
std::string inspect_error(const std::vector<std::uint8_t>& bytes) {
  auto summary = inspect_object(bytes);
  return summary ? "inspected" : summary.error().message();
}

TEST(InspectObject, RefusesWhatIsNotALittleEndianZurElf32Object) {
  std::vector<std::uint8_t> valid = TestObject().bytes();
  // Works on a copy, so each expectation sees exactly one changed byte.
  auto with = [&](std::size_t at, std::uint8_t value) {
    auto bytes = valid;
    bytes[at] = value;
    return bytes;
  };
  const std::string not_elf32 = "link error: kernel object is not little-endian ELF32";
  // The machine field takes bytes 18 and 19, so 19 bytes end in the middle of it and the object
  // cannot be identified.
  EXPECT_EQ(inspect_error(std::vector<std::uint8_t>(valid.begin(), valid.begin() + 19)), not_elf32);
  EXPECT_EQ(inspect_error(with(1, 'e')), not_elf32);
  EXPECT_EQ(inspect_error(with(4, 2)), not_elf32) << "64-bit class";
  EXPECT_EQ(inspect_error(with(5, 2)), not_elf32) << "big-endian";
  // Byte 18 is the low byte of the little-endian machine field, and 40 is the 0x28 in the message.
  EXPECT_EQ(inspect_error(with(18, 40)), "link error: ELF machine 0x28 is not ZUR");
  // Twenty bytes hold the whole machine field, so identification passes and the error comes from
  // the missing rest. Calling rfind with position 0 tests for a prefix.
  EXPECT_EQ(inspect_error(std::vector<std::uint8_t>(valid.begin(), valid.begin() + 20)).rfind("object error: ", 0), 0u);
  EXPECT_EQ(inspect_error(valid), "inspected");
}

// An object with code, data, symbols, relocations and string tables, so that
// every kind of table can be cut or moved.
std::vector<std::uint8_t> full_object() {
  // The .bss section has a size but no bytes in the file, so a bounds check that ignored its type
  // could refuse this valid object.
  TestObject o;
  const auto text = o.code(".text", 16);
  o.code(".bss", 64, 4, SHF_ALLOC | SHF_WRITE, SHT_NOBITS);
  o.global("kernel_entry", text);
  o.relocate(text, 4, 4, o.undefined("helper"));
  return o.bytes();
}

// Stores little-endian. A width of 2 is for the halfword header fields, where a four-byte write
// would also overwrite the neighbouring field.
void put_word(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value, std::size_t width = 4) {
  for (std::size_t i = 0; i < width; ++i) bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

// The section header of `name`, found through the section name table.
std::size_t header_of(const std::vector<std::uint8_t>& bytes, std::string_view name) {
  const std::uint32_t shoff = testing::word_at(bytes, 32);
  // The section count is a halfword at offset 48. The word read there also holds the name table
  // index from offset 50, which the mask removes.
  const std::uint32_t count = testing::word_at(bytes, 48) & 0xFFFF;
  const std::uint32_t names = testing::word_at(bytes, 50) & 0xFFFF;
  // A section header takes 40 bytes, with the name offset in its first word and the file offset of
  // the contents at byte 16.
  const std::uint32_t names_at = testing::word_at(bytes, shoff + 40 * names + 16);
  // Section 0 is the reserved null section, so the search starts at 1.
  for (std::uint32_t i = 1; i < count; ++i) {
    const char* text = reinterpret_cast<const char*>(bytes.data()) + names_at + testing::word_at(bytes, shoff + 40 * i);
    if (name == text) return shoff + 40 * i;
  }
  // ADD_FAILURE marks the test as failed but does not leave the function, so a value still has to
  // be returned.
  ADD_FAILURE() << "no section " << name;
  return 0;
}

// A cut object (an interrupted or unsynced write) must never pass for a
// smaller one: libelf alone reports no sections once the headers are gone.
TEST(InspectObject, RefusesEveryCutOfAnObject) {
  const std::vector<std::uint8_t> whole = full_object();
  // If the whole object were refused, the refusal of its cuts would prove nothing.
  ASSERT_TRUE(inspect_object(whole)) << inspect_error(whole);
  // Shorter cuts lack the machine field and give the "link error: " text instead. The last length
  // tried is one byte less than the whole object.
  for (std::size_t length = 20; length < whole.size(); ++length) {
    const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(inspect_error(cut).rfind("object error: ", 0), 0u) << "cut to " << length << " bytes: " << inspect_error(cut);
  }
}

TEST(InspectObject, RefusesTablesOutsideTheFile) {
  const std::vector<std::uint8_t> whole = full_object();
  struct Case {
    std::string_view what;
    // Edits the copy it is given. Sizes and offsets are taken from the built object, so the cases
    // do not depend on its exact layout.
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string error;  // a pattern
  };
  const auto size = static_cast<std::uint32_t>(whole.size());
  const std::string headers = "object error: section header table lies outside the file";
  // Header offsets used here are 28 and 32 for the program and section table positions, 42 and 44
  // for program header size and count, and 46 and 48 for the same of sections. In a section
  // header, 16 is the file offset, 20 the size and 24 the linked section. The overflow case
  // matters because 0xFFFFFFF0 plus one 40-byte header wraps to 0x18 in 32 bits, which would look
  // like a position inside the file.
  const std::vector<Case> cases{
      {"section headers past the end", [&](auto& b) { put_word(b, 32, size); }, headers},
      {"section headers overflowing", [&](auto& b) { put_word(b, 32, 0xFFFFFFF0u); }, headers},
      {"one section header too many", [&](auto& b) { put_word(b, 48, (testing::word_at(b, 48) & 0xFFFF) + 1, 2); },
       headers},
      {"section headers without an offset", [&](auto& b) { put_word(b, 32, 0); }, headers},
      {"section header size", [&](auto& b) { put_word(b, 46, 32, 2); }, "object error: invalid section header size 32"},
      {"program headers past the end",
       [&](auto& b) {
         // One 32-byte program header that starts 8 bytes before the end runs 24 bytes past it.
         put_word(b, 28, size - 8);
         put_word(b, 42, 32, 2);
         put_word(b, 44, 1, 2);
       },
       "object error: program header table lies outside the file"},
      {"code past the end", [&](auto& b) { put_word(b, header_of(b, ".text") + 16, size - 8); },
       "object error: section [0-9]+ lies outside the file"},
      {"string table longer than the file", [&](auto& b) { put_word(b, header_of(b, ".strtab") + 20, size); },
       "object error: section [0-9]+ lies outside the file"},
      {"symbol table without string table", [&](auto& b) { put_word(b, header_of(b, ".symtab") + 24, 0); },
       "object error: symbol table [0-9]+ has no string table"},
  };
  for (const Case& c : cases) {
    auto bytes = whole;
    c.damage(bytes);
    // MatchesRegex has to match the whole message. The patterns leave the section number open.
    EXPECT_THAT(inspect_error(bytes), ::testing::MatchesRegex(c.error)) << c.what;
  }
}

TEST(InspectObject, SummarisesSectionsSymbolsAndRelocationTypes) {
  TestObject o;
  const auto text = o.code(".text", 16);
  const auto data = o.code(".data", 8, 4, SHF_ALLOC | SHF_WRITE);
  // File, section and common symbols go straight to the builder, because the fixture's helpers do
  // not make them. None of the three may appear in the summary.
  o.builder.add_symbol(zur_sim::sdk::make_symbol("kernel.S", 0, STB_LOCAL, STT_FILE, SHN_ABS));
  o.builder.add_symbol(zur_sim::sdk::make_symbol("", 0, STB_LOCAL, STT_SECTION, text));
  o.local("loop", text, 4, STT_NOTYPE);
  // The local $d is left out of the expected names while the global $global_label stays, so a
  // leading $ alone does not hide a symbol.
  o.local("$d", data, 0, STT_NOTYPE);
  // A second loop in another section: the expected list names it twice, so defined symbols are
  // sorted but not made unique.
  o.local("loop", data, 0, STT_NOTYPE);
  o.local("table", data, 0, STT_OBJECT);
  o.absolute("abs_local", 3, STB_LOCAL);
  o.global("zeta", text);
  o.global("$global_label", text, 8, STT_NOTYPE);
  o.global("alpha", text, 0, STT_OBJECT);
  o.builder.add_symbol(zur_sim::sdk::make_symbol("common", 4, STB_GLOBAL, STT_OBJECT, SHN_COMMON));
  o.absolute("abs_global", 3);
  const auto later = o.undefined("later");
  const auto early = o.undefined("early");
  // The types 8, 4, 3, 8 and 4 are spread over three relocation formats and two sections. The
  // summary merges them into the sorted, unique list 3, 4, 8.
  o.relocate(text, 0, 8, later, 0, RelocationFormat::Rel);
  o.relocate(text, 4, 4, early, 0, RelocationFormat::Rela);
  o.relocate(text, 8, 3, early, 0, RelocationFormat::Crel);
  o.relocate(text, 12, 8, later, 0, RelocationFormat::Crel);
  o.relocate(data, 0, 4, later, 0, RelocationFormat::Rela);

  auto summary = inspect_object(o.bytes());
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->architecture, "ZUR");
  EXPECT_EQ(summary->sections, (std::vector<std::string>{".text", ".data", ".rel.text", ".rela.text", ".crel.text",
                                                         ".rela.data", ".symtab", ".strtab", ".shstrtab"}));
  EXPECT_EQ(summary->defined_symbols,
            (std::vector<std::string>{"$global_label", "alpha", "loop", "loop", "table", "zeta"}));
  EXPECT_EQ(summary->undefined_symbols, (std::vector<std::string>{"early", "later"}));
  EXPECT_EQ(summary->relocation_types, (std::vector<std::uint32_t>{3, 4, 8}));
}

}  // namespace
}  // namespace zur_elf
