/*
 * Links small ELF objects built in memory and checks the image, its symbols and segments, or the
 * text of the error. A test adds sections, symbols and relocations to a TestObject, turns it into
 * bytes and passes those with LinkOptions to link(), or prepares them once and links them for
 * several tiles through PreparedLink. The expectations follow the linker's path: the entry and the
 * retained names decide which sections are reachable, those are placed in the regions, names are
 * resolved, and relocations are written into the section bytes. The tests share only constants,
 * apart from the log sink that the last one installs and replaces again.
 */
#include "zur-elf/link.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_object.hpp"
#include "zur-common/log.hpp"
#include "zur-elf/kernel_artifact.hpp"
#include "zur-elf/prepared_link.hpp"

namespace zur_elf {
namespace {

using testing::TestObject;
using testing::word_at;
using zur_sim::sdk::RelocationFormat;
using zur_sim::sdk::SectionSpec;
using Objects = std::vector<std::vector<std::uint8_t>>;

// Lies 0x18 below the first region. Placement starts here only when the region list is empty;
// otherwise the base matters to relocations that store a distance from it.
constexpr std::uint32_t kBase = 0x4C000;
// Half-open ranges: the first holds 0x3FE8 bytes and the second 0x24000, and nothing may be placed
// between 0x50000 and 0x5C000. The expected addresses in the tests below depend on these bounds.
const std::vector<std::pair<std::uint32_t, std::uint32_t>> kRegions{{0x4C018, 0x50000}, {0x5C000, 0x80000}};

// The entry is kept without being listed, so `retained` names only further symbols whose sections
// must survive although no relocation reaches them.
LinkOptions options(std::vector<std::string> retained = {}) {
  LinkOptions o;
  o.regions = kRegions;
  o.entry = "start";
  o.retained_symbols = std::move(retained);
  o.relocation_base = kBase;
  return o;
}

// Returns "linked" on success, so a case that should fail but links shows up as a plain text
// mismatch. The message keeps its prefix, which tells a link error from an object error.
std::string link_error(const std::vector<std::vector<std::uint8_t>>& objects, const LinkOptions& o) {
  auto image = link(objects, o);
  if (image) return "linked";
  return image.error().message();
}

// One object whose sections are placed in the order listed. `addresses` has one entry per section,
// and the first section is the entry's.
struct PlacementCase {
  const char* name;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sections;  // (alignment, size)
  std::vector<std::pair<std::uint32_t, std::uint32_t>> regions;
  std::vector<std::uint32_t> addresses;
  // Each segment is its offset in the image, its size and its load address.
  std::vector<LinkedSegment> segments;
};

// Each section gets a global symbol of its own, so the symbol table shows where it was placed. The
// cursor only moves forward: space left behind in an earlier region is not filled later.
TEST(Link, PlacesSectionsFirstFitWithAForwardCursor) {
  // In the first case the regions are listed high to low but used by address. The first section
  // aligns from 0x4C018 to 0x4C020. The second would end at 0x50034, past 0x50000, so it moves to
  // 0x5C000. The third would still fit behind the first, yet it goes to 0x60010. Its image offset
  // is 0x18 + 0x4004 = 0x401C plus 12 bytes of alignment, 0x4028: alignment gaps take up image
  // bytes, the jump between regions takes none.
  const std::vector<PlacementCase> cases = {
      {"alignment gap, spill to the next region, no return",
       {{16, 0x10}, {4, 0x4004}, {16, 8}},
       {{0x5C000, 0x80000}, {0x4C018, 0x50000}},
       {0x4C020, 0x5C000, 0x60010},
       {{8, 0x10, 0x4C020}, {0x18, 0x4004, 0x5C000}, {0x4028, 8, 0x60010}}},
      {"a section fills the first region exactly", {{8, 0x3FE8}, {4, 4}}, kRegions, {0x4C018, 0x5C000},
       {{0, 0x3FE8, 0x4C018}, {0x3FE8, 4, 0x5C000}}},
      {"adjacent sections form one segment; alignment 0 reads as 1", {{4, 3}, {0, 1}, {1, 4}}, kRegions,
       {0x4C018, 0x4C01B, 0x4C01C}, {{0, 8, 0x4C018}}},
      {"an empty region list places from the relocation base", {{4, 8}, {4, 8}}, {}, {kBase, kBase + 8},
       {{0, 16, kBase}}},
  };
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestObject o;
    std::vector<std::string> retained;
    for (std::size_t i = 0; i < c.sections.size(); ++i) {
      std::string name = i == 0 ? "start" : "f" + std::to_string(i);
      // The case lists alignment before size, while code() takes the size first.
      o.global(name, o.code(".text." + name, c.sections[i].second, c.sections[i].first));
      // No relocation links these sections, so without being retained each one after the first
      // would be dropped as unreachable.
      if (i > 0) retained.push_back(name);
    }
    LinkOptions opts = options(retained);
    opts.regions = c.regions;
    auto image = link(Objects{o.bytes()}, opts);
    ASSERT_TRUE(image) << image.error().message();
    for (std::size_t i = 0; i < c.addresses.size(); ++i) {
      EXPECT_EQ(image->symbols.at(i == 0 ? "start" : "f" + std::to_string(i)), c.addresses[i]) << i;
    }
    EXPECT_EQ(image->segments, c.segments);
    EXPECT_EQ(image->entry, c.addresses[0]);
    // The image ends with its last segment. In the first case that is 0x4028 + 8 = 0x4030 bytes,
    // although the addresses run from 0x4C020 to 0x60018.
    const auto& last = c.segments.back();
    EXPECT_EQ(image->bytes.size(), last.offset + last.size);
    // Section bytes land at their offsets; gap bytes stay zero.
    EXPECT_EQ(image->bytes[c.segments[0].offset], 1);
    // A first offset above zero means the region's start was not aligned for the first section, so
    // the image opens with padding.
    if (c.segments[0].offset > 0) {
      EXPECT_EQ(image->bytes[0], 0);
    }
  }
}

// The section is larger than both regions together: 0x3FE8 + 0x24000 = 163816 bytes against
// 196608. The 4 bytes already placed are those of the entry section.
TEST(Link, ReportsASectionThatFitsNoRegion) {
  TestObject o;
  o.global("start", o.code(".text.start", 4));
  o.global("big", o.code(".text.big", 0x30000, 4));
  EXPECT_EQ(link_error({o.bytes()}, options({"big"})),
            "link error: retained section .text.big (196608 bytes, alignment 4) cannot fit executable regions "
            "[(311320, 327680), (376832, 524288)] (163816 bytes total, 4 image bytes already placed)");
}

// Relocations of the entry section against every kind of target, and the image they produce.
TEST(Link, ResolvesSymbolsAndAppliesRelocations) {
  // Placement gives 24 bytes of text at 0x4C018, the table section at 0x4C030 and the helper
  // section at 0x4C038, 40 bytes without a gap.
  TestObject a;
  const auto text = a.code(".text.start", 24);
  a.global("start", text);
  const auto data = a.code(".data.table", 8, 8, SHF_ALLOC | SHF_WRITE);
  const auto table = a.local("table", data, 4, STT_OBJECT);
  const auto helper = a.undefined("helper");
  const auto program = a.undefined("tarnwick_static_program");
  const auto absolute = a.absolute("fixed", 0x1234);
  a.relocate(text, 0, 4, table, 2);       // local symbol in another section of this object
  a.relocate(text, 4, 8, helper);         // undefined: another object's global
  a.relocate(text, 8, 3, program);        // undefined: the caller's absolute symbol
  a.relocate(text, 12, 4, absolute, 1);   // the object's own absolute symbol
  a.relocate(text, 16, 6, helper, 4);     // relative to the relocation base

  TestObject b;
  const auto other = b.code(".text.helper", 8);
  b.global("helper", other, 4);
  b.global("unused", b.code(".text.unused", 4));

  LinkOptions opts = options();
  // "fixed" is also defined by the object itself, as 0x1234, and this is no duplicate. The
  // relocation in that object uses the object's value, while the reported symbol table shows the
  // caller's 0x99.
  opts.absolute_symbols = {{"tarnwick_static_program", 0x5C100}, {"fixed", 0x99}};
  auto image = link(Objects{a.bytes(), b.bytes()}, opts);
  ASSERT_TRUE(image) << image.error().message();

  const std::uint32_t start = 0x4C018, table_at = 0x4C030, helper_at = 0x4C038 + 4;
  // The table also holds placed local symbols such as "table" and every absolute symbol the caller
  // passed.
  EXPECT_EQ(image->symbols, (std::map<std::string, std::uint32_t>{
                                {"fixed", 0x99}, {"helper", helper_at}, {"start", start},
                                {"table", table_at + 4}, {"tarnwick_static_program", 0x5C100}}));
  EXPECT_EQ(word_at(image->bytes, 0), table_at + 4 + 2);
  // Section bytes count up from 1, so the word here was 0x08070605. Type 8 replaces only its low
  // 19 bits, with the address in words: 0x4C03C / 4 = 0x1300F, giving 0x0801300F. The upper bits
  // must survive, as they must for the 20-bit field of type 3 below.
  EXPECT_EQ(word_at(image->bytes, 4), (0x08070605u & ~0x7FFFFu) | helper_at / 4);
  EXPECT_EQ(word_at(image->bytes, 8), (0x0C0B0A09u & ~0xFFFFFu) | 0x5C100);
  EXPECT_EQ(word_at(image->bytes, 12), 0x1235u) << "an object's absolute symbol relocates by its own value";
  // Type 6 stores a 16-bit word distance from the relocation base: (0x4C03C + 4 - 0x4C000) / 4 =
  // 0x10.
  EXPECT_EQ(word_at(image->bytes, 16) & 0xFFFF, (helper_at + 4 - kBase) / 4);
  EXPECT_FALSE(image->symbols.contains("unused")) << "unreachable sections and their symbols are left out";
  EXPECT_EQ(image->bytes.size(), 0x4C040u - start);
}

// Reachability is followed through several steps: start refers to far in the other object, and far
// refers to near. Nothing refers to "dropped", and "info" is retained but its section lacks
// SHF_ALLOC, so neither appears among the symbols.
TEST(Link, KeepsWhatIsReachableThroughRelocationsOnly) {
  TestObject a;
  const auto text = a.code(".text.start", 8);
  a.global("start", text);
  a.relocate(text, 0, 4, a.undefined("far"));
  // A retained section that is never placed: its relocations are neither applied nor checked.
  const auto note = a.code(".note.info", 4, 4, 0);
  a.global("info", note, 0, STT_OBJECT);
  a.relocate(note, 0, 12, a.undefined("nowhere"));

  TestObject b;
  const auto far = b.code(".text.far", 4);
  b.global("far", far);
  b.relocate(far, 0, 4, b.local("near", b.code(".text.near", 4)));
  b.global("dropped", b.code(".text.dropped", 4));

  auto image = link(Objects{a.bytes(), b.bytes()}, options({"info"}));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->symbols, (std::map<std::string, std::uint32_t>{
                                {"far", 0x4C020}, {"near", 0x4C024}, {"start", 0x4C018}}));
}

// A reference to an undefined name finds any placed definition of that name,
// local ones included, and the caller's absolute symbols override object symbols.
TEST(Link, UndefinedReferencesSeeTheWholeSymbolTable) {
  // The 12 bytes of this section put "helper" at 0x4C020 and "value" at 0x4C01C, and the user
  // section follows at image offset 12.
  TestObject a;
  const auto text = a.code(".text.start", 12);
  a.global("start", text);
  a.local("helper", text, 8);
  a.global("value", text, 4);
  TestObject b;
  const auto other = b.code(".text.user", 8);
  b.global("user", other);
  b.relocate(other, 0, 4, b.undefined("helper"));
  b.relocate(other, 4, 4, b.undefined("value"));

  LinkOptions opts = options({"user"});
  // Replaces the placed address 0x4C01C both in the symbol table and in the relocation that asks
  // for "value". A clash between the caller's symbol and an object's is an override, not a
  // duplicate.
  opts.absolute_symbols = {{"value", 7}};
  auto image = link(Objects{a.bytes(), b.bytes()}, opts);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->symbols.at("value"), 7u);
  EXPECT_EQ(word_at(image->bytes, 12), 0x4C018u + 8);
  EXPECT_EQ(word_at(image->bytes, 16), 7u);
}

// Compares whole messages, so a case fails too when the linker stops on a different problem than
// the one intended.
TEST(Link, ReportsEachFailure) {
  struct Case {
    const char* name;
    std::function<std::vector<std::vector<std::uint8_t>>()> objects;
    LinkOptions options;
    const char* error;
  };
  auto start_only = [] {
    TestObject o;
    o.global("start", o.code(".text.start", 8));
    o.absolute("abs", 5);
    return std::vector<std::vector<std::uint8_t>>{o.bytes()};
  };
  // Start's section relocated against a symbol built by `target`.
  auto relocating = [](std::function<std::uint32_t(TestObject&)> target, std::uint32_t type = 4,
                       std::int32_t addend = 0) {
    // Copies the target function and the numbers into the returned function, which runs only in
    // the loop below, after the arguments of this call are gone.
    return [=] {
      TestObject o;
      const auto text = o.code(".text.start", 8);
      o.global("start", text);
      o.relocate(text, 0, type, target(o), addend);
      return std::vector<std::vector<std::uint8_t>>{o.bytes()};
    };
  };
  LinkOptions bad_region = options();
  // The second region starts where it ends. The link is refused although the first region alone
  // would hold the section.
  bad_region.regions = {{0x4C018, 0x50000}, {0x100, 0x100}};
  LinkOptions global_absolute = options({"other"});

  const std::vector<Case> cases = {
      {"globals defined twice, neither reachable",
       [] {
         TestObject a, b;
         // Global names must be unique across all objects, even in sections that are later
         // dropped; neither definition of "twice" is reachable here.
         a.global("start", a.code(".text.start", 4));
         a.global("twice", a.code(".text.a", 4));
         b.global("twice", b.code(".text.b", 4));
         return std::vector<std::vector<std::uint8_t>>{a.bytes(), b.bytes()};
       },
       options(), "duplicate symbol twice"},
      {"placed local definitions of one name",
       [] {
         TestObject a, b;
         const auto ta = a.code(".text.start", 4);
         a.global("start", ta);
         // Locals clash only because both sections are placed: "other" is retained for that
         // reason. The test of locals in unplaced sections below links the same objects without
         // it.
         a.local("loop", ta);
         const auto tb = b.code(".text.other", 4);
         b.global("other", tb);
         b.local("loop", tb);
         return std::vector<std::vector<std::uint8_t>>{a.bytes(), b.bytes()};
       },
       options({"other"}), "duplicate symbol loop"},
      {"an object's global absolute symbol against a placed definition",
       [] {
         TestObject a, b;
         a.global("start", a.code(".text.start", 4));
         // An absolute symbol from an object does clash with a placed definition of its name,
         // unlike an absolute symbol that comes from the caller's options.
         a.absolute("other", 5);
         b.global("other", b.code(".text.other", 4));
         return std::vector<std::vector<std::uint8_t>>{a.bytes(), b.bytes()};
       },
       global_absolute, "duplicate symbol other"},
      {"a retained name nobody defines", start_only, options({"nothing"}), "missing retained symbol nothing"},
      {"a retained name that is only absolute", start_only, options({"abs"}), "missing retained symbol abs"},
      {"an entry nobody defines", start_only, [] {
         LinkOptions o = options();
         o.entry = "main";
         return o;
       }(), "missing retained symbol main"},
      {"an empty region", start_only, bad_region, "invalid executable region"},
      {"alignment 12",
       [] {
         TestObject o;
         o.global("start", o.code(".text.start", 8, 12));
         return std::vector<std::vector<std::uint8_t>>{o.bytes()};
       },
       options(), "non-power-of-two section alignment"},
      {"a symbol in a section of size 0",
       relocating([](TestObject& o) { return o.local("empty", o.code(".text.empty", 0)); }), options(),
       "symbol refers to discarded section"},
      {"an undefined symbol", relocating([](TestObject& o) { return o.undefined("missing_fn"); }), options(),
       "undefined symbol missing_fn"},
      {"a common symbol",
       relocating([](TestObject& o) {
         // A common symbol asks the linker to set storage aside and names no section. This linker
         // allocates none, so the relocation has no address to use.
         return o.builder.add_symbol(zur_sim::sdk::make_symbol("shared", 4, STB_GLOBAL, STT_OBJECT, SHN_COMMON));
       }),
       options(), "relocation symbol has no section"},
      {"symbol index 0", relocating([](TestObject&) { return 0u; }), options(),
       "unsupported relocation target Absolute"},
      {"a negative value", relocating([](TestObject& o) { return o.absolute("low", 4); }, 4, -8), options(),
       "negative relocation value"},
      {"relocation type 12", relocating([](TestObject& o) { return o.absolute("low", 4); }, 12), options(),
       "unknown ZUR relocation 12"},
      {"a relocation beyond the image",
       [] {
         TestObject o;
         const auto text = o.code(".text.start", 8);
         o.global("start", text);
         // The field would cover bytes 6 to 9 of a section of 8 bytes; the whole field has to fit,
         // not just its first byte.
         o.relocate(text, 6, 4, o.absolute("low", 4));
         return std::vector<std::vector<std::uint8_t>>{o.bytes()};
       },
       options(), "relocation outside section"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(link_error(c.objects(), c.options), std::string("link error: ") + c.error) << c.name;
  }
}

// Every tile links the same objects with its own absolute symbols from one
// prepared link: each gets its own symbols' image or first failure, whatever
// the tiles linked before it, and a failure the objects alone decide comes
// only after the relocations before it.
TEST(Link, OnePreparedLinkServesEveryTilesAbsoluteSymbols) {
  // The tile's value lands at byte 8 of the image, plus the addend 2.
  auto relocating = [](bool failing_last) {
    // Relocations are resolved in the order added here, so the first one that cannot be resolved
    // decides the error. The discarded section comes last, and its error shows only for tiles that
    // supply both the program and the value.
    TestObject a;
    const auto text = a.code(".text.start", 16);
    a.global("start", text);
    a.relocate(text, 0, 3, a.undefined("tarnwick_static_program"));
    a.relocate(text, 4, 8, a.undefined("helper"));
    a.relocate(text, 8, 4, a.undefined("tile_value"), 2);
    if (failing_last) a.relocate(text, 12, 4, a.local("empty", a.code(".text.empty", 0)));
    TestObject b;
    b.global("helper", b.code(".text.helper", 8), 4);
    return Objects{a.bytes(), b.bytes()};
  };
  // Refers to neither the program nor the helper, so a tile without the program symbol still links
  // this object while the other two inputs fail.
  TestObject c;
  const auto text = c.code(".text.start", 16);
  c.global("start", text);
  c.relocate(text, 8, 4, c.undefined("tile_value"), 2);
  const std::vector<std::pair<const char*, Objects>> objects = {
      {"two objects", relocating(false)}, {"a failing relocation last", relocating(true)}, {"one object", {c.bytes()}}};

  using Symbols = std::map<std::string, std::uint32_t>;
  // The errors stand in the same order as `objects`, since the loop uses one index for both.
  struct Tile {
    Symbols symbols;
    // The failure for each of `objects`, empty where the link succeeds.
    std::array<const char*, 3> errors;
  };
  const char* const discarded = "symbol refers to discarded section";
  const char* const no_program = "undefined symbol tarnwick_static_program";
  const char* const no_value = "undefined symbol tile_value";
  // The second tile overrides the placed "helper" and the fourth the entry itself. The last
  // supplies nothing, so it fails on whichever undefined name each input refers to first.
  const std::vector<Tile> tiles = {
      {{{"tarnwick_static_program", 0x5C100}, {"tile_value", 8}}, {"", discarded, ""}},
      {{{"tarnwick_static_program", 0x5C200}, {"tile_value", 16}, {"helper", 0x4C100}}, {"", discarded, ""}},
      {{{"tarnwick_static_program", 0x5C300}}, {no_value, no_value, no_value}},
      {{{"tile_value", 24}, {"start", 0x4C400}}, {no_program, no_program, ""}},
      {{}, {no_program, no_program, no_value}},
  };
  for (std::size_t o = 0; o < objects.size(); ++o) {
    const auto& [name, bytes] = objects[o];
    auto prepared = PreparedLink::prepare(bytes, options());
    ASSERT_TRUE(prepared) << name << ": " << prepared.error().message();
    // Runs the tiles forwards and then backwards on the same prepared link. Each tile thus follows
    // different neighbours, failing ones included, and a value left over from an earlier tile
    // would show in the bytes or symbols.
    for (bool reversed : {false, true}) {
      for (std::size_t i = 0; i < tiles.size(); ++i) {
        const Tile& tile = tiles[reversed ? tiles.size() - 1 - i : i];
        const std::string context = fmt::format("{}, symbols {}", name, zur_common::debug_string(tile.symbols));
        const auto image = prepared->link_with(tile.symbols);
        if (*tile.errors[o] != '\0') {
          ASSERT_FALSE(image) << context;
          EXPECT_EQ(image.error().message(), std::string("link error: ") + tile.errors[o]) << context;
          continue;
        }
        ASSERT_TRUE(image) << context << ": " << image.error().message();
        EXPECT_EQ(word_at(image->bytes, 8), tile.symbols.at("tile_value") + 2) << context;
        // An absolute symbol with the entry's name moves the reported entry: 0x4C400 for the
        // fourth tile, and the placed 0x4C018 for the others.
        EXPECT_EQ(image->entry, tile.symbols.contains("start") ? tile.symbols.at("start") : 0x4C018) << context;
        // A link prepared for this tile alone.
        const auto alone = PreparedLink::prepare(bytes, options())->link_with(tile.symbols);
        ASSERT_TRUE(alone) << context;
        EXPECT_EQ(image->bytes, alone->bytes) << context;
        EXPECT_EQ(image->symbols, alone->symbols) << context;
        EXPECT_EQ(image->segments, alone->segments) << context;
      }
    }
  }
}

// Without "other" among the retained names the second section is dropped, and its "loop" never
// enters the symbol table.
TEST(Link, LocalsOfOneNameInUnplacedSectionsDoNotClash) {
  TestObject a, b;
  const auto ta = a.code(".text.start", 4);
  a.global("start", ta);
  a.local("loop", ta);
  const auto tb = b.code(".text.other", 4);
  b.global("other", tb);
  b.local("loop", tb);
  EXPECT_EQ(link_error({a.bytes(), b.bytes()}, options()), "linked");
}

// The artifact of a cache entry named `digest`, as the link's caller knows it.
KernelArtifact artifact_in(const std::string& digest) {
  // The paths only serve to form the origin text in the messages; the objects are passed as bytes,
  // and nothing is read from these paths.
  const std::filesystem::path entry = std::filesystem::path("/cache") / digest;
  return KernelArtifact{entry / "kernel.gp", entry / "kernel.o", entry / "kernel.json"};
}

// When an entry holds another kernel's object, the link fails on a symbol;
// given where each object came from, the error names the entry that should
// have defined it, or both objects that define one name.
TEST(Link, NamesTheObjectsBehindAMissingOrDuplicateSymbol) {
  const KernelArtifact a = artifact_in("aaaa"), b = artifact_in("bbbb");
  // Kernel objects of one global symbol each, and one with a placed local.
  auto kernel = [](const std::string& name, const std::string& local = "") {
    TestObject o;
    const auto text = o.code(".text." + name, 4);
    o.global(name, text);
    if (!local.empty()) o.local(local, text);
    return o.bytes();
  };
  auto runtime = [](const std::string& local = "") {
    TestObject o;
    const auto text = o.code(".text.start", 4);
    o.global("start", text);
    if (!local.empty()) o.local(local, text);
    return o.bytes();
  };
  LinkOptions named = options({"kernel_a", "kernel_b"});
  // Origins are matched to objects by position, and the definers below refer to the same
  // positions: kernel_a is expected from object 1, the entry "aaaa".
  named.object_origins = {"the runtime object", a.origin(), b.origin()};
  named.expected_definers = {{"kernel_a", 1}, {"kernel_b", 2}};
  LinkOptions unnamed_definer = named;
  // "nothing" has no expected definer, so its message ends after the name instead of pointing at
  // an entry.
  unnamed_definer.retained_symbols.push_back("nothing");
  LinkOptions origins_short = named;
  // Leaves the third object without an origin; the message then falls back to its position,
  // "object 2", counted from zero.
  origins_short.object_origins.resize(2);

  struct Case {
    const char* name;
    Objects objects;
    LinkOptions options;
    std::string error;
  };
  // In the second case kernel_a is missing as well as kernel_b being defined twice. The duplicate
  // is reported, because global names are compared before the retained names are looked up.
  const std::vector<Case> cases = {
      {"entry a holds the object of an entry not linked", {runtime(), kernel("kernel_c"), kernel("kernel_b")}, named,
       R"(missing retained symbol kernel_a, which kernel cache entry "/cache/aaaa" should define)"},
      {"entry a holds entry b's object", {runtime(), kernel("kernel_b"), kernel("kernel_b")}, named,
       R"(duplicate symbol kernel_b in kernel cache entry "/cache/aaaa" and kernel cache entry "/cache/bbbb")"},
      {"placed locals of one name", {runtime("loop"), kernel("kernel_a"), kernel("kernel_b", "loop")}, named,
       R"(duplicate symbol loop in the runtime object and kernel cache entry "/cache/bbbb")"},
      {"an object without an origin", {runtime(), kernel("kernel_a"), kernel("kernel_a")}, origins_short,
       R"(duplicate symbol kernel_a in kernel cache entry "/cache/aaaa" and object 2)"},
      {"a retained symbol no object was meant to define", {runtime(), kernel("kernel_a"), kernel("kernel_b")},
       unnamed_definer, "missing retained symbol nothing"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(link_error(c.objects, c.options), std::string("link error: ") + c.error) << c.name;
  }
  EXPECT_EQ(link_error({runtime(), kernel("kernel_a"), kernel("kernel_b")}, named), "linked");
}

TEST(Link, ReportsUnreadableObjects) {
  // Begins with the ELF magic but stops after 10 bytes, short of even the 16 identification bytes,
  // so reading the header fails before any linking starts.
  std::vector<std::uint8_t> garbage{0x7F, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0};
  EXPECT_THAT(link_error({garbage}, options()), ::testing::StartsWith("object error: "));
}

// Compressed sections are placed with their uncompressed contents, and
// compact relocations are read like the classic forms.
TEST(Link, ReadsCompressedSectionsAndCompactRelocations) {
  TestObject o;
  // The fill byte 0x11 makes untouched bytes easy to tell from relocated ones. Alignment 16 moves
  // the section to 0x4C020, image offset 8.
  SectionSpec text = zur_sim::sdk::make_section(".text.start", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 16,
                                                std::vector<std::uint8_t>(32, 0x11));
  text.compress = true;
  const auto t = o.section(text);
  o.global("start", t);
  const auto s1 = o.absolute("one", 0x100);
  const auto s2 = o.absolute("two", 0x200);
  // Compact relocations store each entry as a change from the one before. These four vary the
  // offset, symbol, type and addend, and the addend also falls from 0x10 to -0x100, so a value
  // carried over wrongly would land in the wrong place or give the wrong sum.
  o.relocate(t, 0, 4, s1, 0, RelocationFormat::Crel);
  o.relocate(t, 8, 4, s1, 0x10, RelocationFormat::Crel);
  o.relocate(t, 16, 2, s2, -0x100, RelocationFormat::Crel);
  o.relocate(t, 28, 4, s2, 0, RelocationFormat::Crel);
  TestObject plain;
  const auto p = plain.code(".text.p", 4);
  plain.global("p", p);
  plain.relocate(p, 0, 4, plain.absolute("three", 3), 0, RelocationFormat::Crel);

  auto image = link(Objects{o.bytes(), plain.bytes()}, options({"p"}));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->symbols.at("start"), 0x4C020u);
  EXPECT_EQ(image->bytes.size(), 8u + 32 + 4);
  EXPECT_EQ(word_at(image->bytes, 8 + 0), 0x100u);
  EXPECT_EQ(word_at(image->bytes, 8 + 4), 0x11111111u);
  EXPECT_EQ(word_at(image->bytes, 8 + 8), 0x110u);
  // Type 2 writes only 16 bits: 0x200 - 0x100 = 0x100 goes into the low half, and the upper half
  // keeps its fill bytes.
  EXPECT_EQ(word_at(image->bytes, 8 + 16), 0x11110100u);
  EXPECT_EQ(word_at(image->bytes, 8 + 28), 0x200u);
  EXPECT_EQ(word_at(image->bytes, 40), 3u);
}

TEST(Link, LogsFourDebugEvents) {
  std::ostringstream sink;
  zur_common::log::install({*zur_common::log::Filter::parse("zur_elf=debug"), zur_common::log::Format::Text}, &sink);
  TestObject o;
  // Alignment 16 puts 8 padding bytes before the 4 bytes of code, which is why the last event
  // reports 12 bytes and the entry 0x4c020.
  o.global("start", o.code(".text.start", 4, 16));
  LinkOptions opts = options();
  opts.absolute_symbols = {{"tarnwick_static_completion", 0x58000}};
  auto image = link(Objects{o.bytes()}, opts);
  // Must come before the first ASSERT: a failing one returns from the test at once, and the logger
  // would keep a pointer to `sink`, which is destroyed with this function.
  zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Text}, nullptr);
  ASSERT_TRUE(image) << image.error().message();
  const std::string text = sink.str();
  EXPECT_THAT(text, ::testing::HasSubstr(
                        "zur_elf: linking tile image objects=1 relocation_base=0x4c000 "
                        "regions=[(311320, 327680), (376832, 524288)] entry=\"start\""));
  EXPECT_THAT(text, ::testing::HasSubstr("zur_elf: retained reachable sections sections=1"));
  EXPECT_THAT(text, ::testing::HasSubstr(
                        "zur_elf: resolved linked symbols symbols={\"start\": 311328, "
                        "\"tarnwick_static_completion\": 360448}"));
  EXPECT_THAT(text, ::testing::HasSubstr("zur_elf: tile image linked bytes=12 symbols=2 entry=0x4c020"));
}

}  // namespace
}  // namespace zur_elf
