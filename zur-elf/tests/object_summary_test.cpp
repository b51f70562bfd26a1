#include "zur-elf/object_summary.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_object.hpp"

namespace zur_elf {
namespace {

using testing::TestObject;
using zur_sim::sdk::RelocationFormat;

std::string inspect_error(const std::vector<std::uint8_t>& bytes) {
  auto summary = inspect_object(bytes);
  return summary ? "inspected" : summary.error().message();
}

TEST(InspectObject, RefusesWhatIsNotALittleEndianZurElf32Object) {
  std::vector<std::uint8_t> valid = TestObject().bytes();
  auto with = [&](std::size_t at, std::uint8_t value) {
    auto bytes = valid;
    bytes[at] = value;
    return bytes;
  };
  const std::string not_elf32 = "link error: kernel object is not little-endian ELF32";
  EXPECT_EQ(inspect_error(std::vector<std::uint8_t>(valid.begin(), valid.begin() + 19)), not_elf32);
  EXPECT_EQ(inspect_error(with(1, 'e')), not_elf32);
  EXPECT_EQ(inspect_error(with(4, 2)), not_elf32) << "64-bit class";
  EXPECT_EQ(inspect_error(with(5, 2)), not_elf32) << "big-endian";
  EXPECT_EQ(inspect_error(with(18, 40)), "link error: ELF machine 0x28 is not ZUR");
  EXPECT_EQ(inspect_error(std::vector<std::uint8_t>(valid.begin(), valid.begin() + 20)).rfind("object error: ", 0), 0u);
  EXPECT_EQ(inspect_error(valid), "inspected");
}

TEST(InspectObject, SummarisesSectionsSymbolsAndRelocationTypes) {
  TestObject o;
  const auto text = o.code(".text", 16);
  const auto data = o.code(".data", 8, 4, SHF_ALLOC | SHF_WRITE);
  o.builder.add_symbol(zur_sim::sdk::make_symbol("kernel.S", 0, STB_LOCAL, STT_FILE, SHN_ABS));
  o.builder.add_symbol(zur_sim::sdk::make_symbol("", 0, STB_LOCAL, STT_SECTION, text));
  o.local("loop", text, 4, STT_NOTYPE);
  o.local("$d", data, 0, STT_NOTYPE);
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
