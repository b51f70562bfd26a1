// The seed corpus of every fuzz target, from the components' test fixtures:
// small valid inputs of each reader, and a few damaged ones next to them.
#include <elf.h>

#include <cstdint>
#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/seeds/seed_files.hpp"
#include "quorvel/vit/build.hpp"
#include "zur-codegen/exchange/capture_exchange_schedule.hpp"
#include "zur-codegen/exchange/snapshot_writer.hpp"
#include "zur-codegen/mid/operator/plan_json.hpp"
#include "zur-codegen/mid/recipe_json.hpp"
#include "zur-codegen/package/local/checkpoint/state.hpp"
#include "zur-codegen/tests/exchange_fixture.hpp"
#include "zur-codegen/tests/plan_generator.hpp"
#include "zur-common/json/writer.hpp"
#include "zur-driver/device.hpp"
#include "zur-driver/tests/loader_fixture.hpp"
#include "zur-elf/tests/test_object.hpp"
#include "zur-exchange/encoding/plan_word.hpp"
#include "zur-package/tests/package_test_support.hpp"
#include "zur-sim/sdk/bootloader.hpp"
#include "zur-sim/sdk/zurcc_command.hpp"

namespace {

using zur_fuzz::seeds::expect_corpus;
using zur_fuzz::seeds::nul_joined_seed;
using zur_fuzz::seeds::Seed;
using zur_fuzz::seeds::text_seed;

namespace fs = std::filesystem;

// The smaller of the two sizes is taken, so a limit past the end leaves the bytes unchanged
// instead of padding them with zeros. The 28-byte capture cut at 27 loses just its last byte.
std::vector<std::uint8_t> truncated(std::vector<std::uint8_t> bytes, std::size_t size) {
  bytes.resize(std::min(bytes.size(), size));
  return bytes;
}

TEST(FuzzCorpus, Package) {
  using zur_package::Application;
  namespace support = zur_package::testing;
  // The hand-made package stays minimal: tiles 0 and 1 with the same addresses and one 16-byte
  // segment each, whose address is also the tile's entry address.
  Application two_tiles;
  for (std::uint32_t t = 0; t < 2; ++t) {
    zur_package::TileImage tile;
    tile.physical_tile = t;
    tile.entry_address = 0x4C010;
    tile.runtime_state_address = 0x58000;
    // The 16 given here has to agree with the length of the filled bytes, since this seed is meant
    // to be a valid package.
    tile.segments = {zur_package::Segment{0x4C010, 16, 5, support::filled(16, 1)}};
    two_tiles.tiles.push_back(tile);
  }
  // The same bytes serve three seeds: whole, cut to half their length, and with a forged start.
  // The damaged ones therefore differ from a readable file by that one change.
  const auto full = support::package_bytes(support::full_package(8));
  // A segment table promising more segments than the file holds.
  auto forged = full;
  // Only the first two bytes are overwritten. The length and everything after them stay as in the
  // full package, so the promise and the real contents disagree.
  forged[0] = 0xFF;
  forged[1] = 0xFF;
  expect_corpus("package", {
                               Seed{"two-tiles", support::package_bytes(two_tiles)},
                               Seed{"full-eight-tiles", full},
                               Seed{"truncated", truncated(full, full.size() / 2)},
                               Seed{"forged-segment-count", forged},
                           });
}

// Builds a capture image: eight bytes of magic with its closing zero, a 32-bit count, then an
// offset and a value for each write. The size is 12 + 8 * n bytes, so an empty capture has 12 and
// one with three writes has 36.
std::vector<std::uint8_t> capture(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& writes) {
  std::vector<std::uint8_t> out{'Z', 'U', 'R', 'C', 'F', 'G', '1', 0};
  auto put32 = [&](std::uint32_t v) {
    // Lowest byte first, whatever the host's own order: 0x3044 is stored as 44 30 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // The count comes from the list itself, so header and body agree here. Seeds with a wrong length
  // are made by the caller, from the finished bytes.
  put32(static_cast<std::uint32_t>(writes.size()));
  for (const auto& [offset, value] : writes) {
    put32(offset);
    put32(value);
  }
  return out;
}

TEST(FuzzCorpus, ConfigurationCapture) {
  const auto two = capture({{0x3044, 5}, {0x3048, 0xFFFFFFFF}});
  // 8 bytes of magic, 4 of count and 2 * 8 of writes. The seeds named for 27 and 29 bytes are one
  // byte to either side of this, so a change of layout must stop the test before they are
  // misnamed.
  ASSERT_EQ(two.size(), 28u);
  auto longer = two;
  // One byte more than the count accounts for, the counterpart of the seed that lacks one.
  longer.push_back(0);
  expect_corpus("configuration_capture",
                {
                    Seed{"empty", capture({})},
                    Seed{"two-writes", two},
                    Seed{"hsp-writes", capture({{zur_driver::REG_HSP_MARK, 7}, {0x3044, 1}, {zur_driver::REG_HSP_ACK, 3}})},
                    Seed{"size-27", truncated(two, 27)},
                    Seed{"size-29", longer},
                });
}

TEST(FuzzCorpus, ElfObject) {
  std::vector<Seed> seeds;
  // Every device source the stand-in compiler takes without defines.
  const fs::path device = fs::path(ZUR_TEST_SOURCE_DIR) / "device";
  std::vector<fs::path> sources;
  for (const auto& entry : fs::directory_iterator(device)) {
    if (entry.path().extension() == ".S") sources.push_back(entry.path());
  }
  // A directory iterator returns entries in no specified order. Sorting gives the seeds the same
  // order on each machine.
  std::sort(sources.begin(), sources.end());
  for (const auto& source : sources) {
    zur_sim::sdk::ZurccCommand command;
    command.target = zur_sim::sdk::kZurTarget;
    command.source = source;
    auto archive = zur_sim::sdk::compile(command);
    // A source that does not compile, for instance because it needs a define, is passed over
    // without failing the test.
    if (archive) seeds.push_back(Seed{"device-" + source.stem().string(), archive->object});
  }
  // This has to come before the hand-made objects are added: after them the list is never empty,
  // and a device directory where nothing compiles would go unnoticed.
  EXPECT_FALSE(seeds.empty());

  // Hand-made objects: each relocation form, and a compressed section.
  using zur_elf::testing::TestObject;
  using zur_sim::sdk::RelocationFormat;
  // The same object is built once per relocation format, so the three seeds share their section,
  // symbols and relocation arguments and differ in how the relocations are stored.
  for (auto [name, format] : {std::pair{"rel", RelocationFormat::Rel}, std::pair{"rela", RelocationFormat::Rela},
                              std::pair{"crel", RelocationFormat::Crel}}) {
    TestObject o;
    auto text = o.code(".text.kernel", 16);
    o.global("kernel", text);
    // The symbol is left undefined in this object, so both relocations below refer to something
    // that a link must find elsewhere.
    auto helper = o.undefined("tarnwick_static_complete");
    o.relocate(text, 4, 8, helper, 0, format);
    o.relocate(text, 8, 4, helper, 4, format);
    seeds.push_back(Seed{std::string("relocations-") + name, o.bytes()});
  }
  {
    TestObject o;
    // Thirty-two equal bytes, contents that compress well. The compress flag is set before the
    // section is handed to the object.
    auto spec = zur_sim::sdk::make_section(".text.packed", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 4,
                                           std::vector<std::uint8_t>(32, 0x11));
    spec.compress = true;
    auto packed = o.section(spec);
    o.global("packed", packed);
    seeds.push_back(Seed{"compressed-section", o.bytes()});
  }
  expect_corpus("elf_object", seeds);
}

TEST(FuzzCorpus, Bootloader) {
  using zur_driver::testing::elf_with_segments;
  using zur_driver::testing::pattern;
  expect_corpus("bootloader",
                {
                    Seed{"stand-in-bootloader", zur_sim::sdk::build_bootloader()},
                    Seed{"one-segment", elf_with_segments({{0x4C000, pattern(40, 1), 64}})},
                    Seed{"two-segments", elf_with_segments({{0x4C000, pattern(16, 2), 16}, {0x4C100, pattern(8, 3), 32}})},
                    Seed{"note-segment", elf_with_segments({{0x4C000, pattern(8, 4), 8, 4}})},
                });
}

TEST(FuzzCorpus, Json) {
  // The numbers sit at the edges: the largest unsigned and the smallest signed 64-bit integer, a
  // negative zero, and 1e400, which is beyond the range of a double. The object with keys "0" and
  // "17" suits the integer-key map reads. The last two seeds are not valid JSON: text after the
  // document, and an escape that JSON does not have.
  expect_corpus(
      "json",
      {
          text_seed("record", R"({"tile": 7, "address": 4096, "name": "a\u00e9\n", "tags": [1, -2, 3.5e2, true, null]})"),
          text_seed("nested", R"([[[{"k": {"k": [{}]}}]], {"0": 1, "17": 2}, "\ud83d\ude00"])"),
          text_seed("numbers", "[0, -0, 18446744073709551615, -9223372036854775808, 1e400, 0.5, -1.25e-3]"),
          text_seed("repeated-key", R"({"a": 1, "a": 2})"),
          text_seed("trailing", "{} x"),
          text_seed("bad-escape", R"(["\q"])"),
      });
}

TEST(FuzzCorpus, PlanRecipe) {
  namespace json = zur_common::json;
  using zur_codegen::graph::OperationId;
  using zur_codegen::mid::baseline::Recipe;
  std::vector<Seed> seeds;
  // The generator is seeded with fixed numbers, and the seed number is also part of the name, so a
  // plan can be traced back to the call that made it.
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    seeds.push_back(text_seed("plan-" + std::to_string(seed),
                              json::write_document(plan_generator::PlanGenerator(seed).plan())));
  }
  Recipe recipe;
  // The plans are inserted with id 12 before id 3, and the sets below use the ids 0 and
  // 4294967295, the two ends of the 32-bit range.
  recipe.plans[OperationId{12}] = plan_generator::PlanGenerator(1).plan();
  recipe.plans[OperationId{3}] = plan_generator::PlanGenerator(2).plan();
  recipe.open_boundaries = {OperationId{7}, OperationId{4294967295u}};
  recipe.early_casts = {OperationId{0}};
  recipe.packing_rows = 0;
  recipe.parallel_reductions = 3;
  recipe.disjoint_copy_sources = true;
  seeds.push_back(text_seed("recipe", json::write_document(recipe)));
  seeds.push_back(text_seed("recipe-empty", json::write_document(Recipe{})));
  // An empty and a filled recipe side by side, for the target's read of the text as a list of
  // recipes.
  seeds.push_back(text_seed("recipes", json::write_document(std::vector<Recipe>{Recipe{}, recipe})));
  expect_corpus("plan_recipe", seeds);
}

TEST(FuzzCorpus, ExchangeSnapshot) {
  using namespace zur_codegen::exchange;
  using P = exchange_fixture::ProgramBuilder;
  P b(4);
  const auto s = b.bytes(0, 32, 0x60000);
  const auto d3 = b.bytes(3, 32, 0x70000);
  const auto d1 = b.bytes(1, 32, 0x71000);
  // The first phase has one exchange with two ranges in its list, the second one with a single
  // range, so the snapshot covers both list lengths and more than one phase.
  b.phase({P::exchange(b.whole(s), {b.whole(d3), b.whole(d1)})});
  const auto t = b.bytes(2, 64, 0x62000);
  const auto e = b.bytes(0, 64, 0x72000);
  b.phase({P::exchange(b.whole(t), {b.whole(e)})});
  const auto program = b.program();
  auto snapshot = capture_exchange_schedule(program, b.placement());
  // Stops the test here on failure, as the snapshot is dereferenced below.
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
  std::string text;
  // The sink appends, so the text comes out whole however many pieces the writer hands over. It
  // never reports an error, which means a failed write can only come from the writer itself.
  auto written = write_snapshot(*snapshot, [&](std::string_view bytes) -> std::expected<void, SnapshotIoError> {
    text += bytes;
    return {};
  });
  ASSERT_TRUE(written.has_value());
  expect_corpus("exchange_snapshot", {text_seed("two-phases", text)});
}

// Checkpoints of the identity the target loads against: a fresh one, one
// further on with a mapping and charged recipes, and one of another identity.
TEST(FuzzCorpus, SearchState) {
  namespace checkpoint = zur_codegen::package::local::checkpoint;
  // Must stay equal to the context in fuzz/search_state.cpp. If the two drift apart, the target
  // refuses the fresh and resumed seeds as it does the foreign one, and its write-and-read-again
  // check is no longer reached from them.
  const std::string context = "fuzz search identity";
  const checkpoint::State fresh = checkpoint::State::create(context, std::nullopt);
  std::vector<std::uint16_t> swapped(64);
  // Flipping the lowest bit exchanges neighbours: 0 with 1, 2 with 3, up to 62 with 63. The 64
  // entries are thus still a permutation of 0 to 63, but not the identity.
  for (std::uint16_t t = 0; t < 64; ++t) swapped[t] = t ^ 1;
  checkpoint::State resumed = checkpoint::State::create(context, swapped);
  resumed.visited = {resumed.recipe, resumed.recipe};
  resumed.mapping_checked = true;
  resumed.attempts = 12;
  // Created like the fresh state apart from the context, so the identity is what tells the two
  // apart.
  const checkpoint::State foreign = checkpoint::State::create("another graph", std::nullopt);
  expect_corpus("search_state", {text_seed("fresh", zur_common::json::write_document(fresh)),
                                 text_seed("resumed", zur_common::json::write_document(resumed)),
                                 text_seed("foreign", zur_common::json::write_document(foreign))});
}

// The first text is a permutation of its own indices. 65535 is the largest 16-bit value but lies
// far outside a list of two, and -1 fits no unsigned type.
TEST(FuzzCorpus, TileMapping) {
  expect_corpus("tile_mapping", {text_seed("swap", "[1, 0, 2, 3]"), text_seed("empty", "[]"),
                                 text_seed("largest", "[65535, 0]"), text_seed("negative", "[-1]")});
}

// Each piece is one argument, joined by NUL bytes because an argument can hold spaces or colons
// but never a NUL. split_at_nul in fuzz_support.hpp does the opposite cut. The 70000 tiles of the
// replay seed lie above the 16-bit limit of 65535.
TEST(FuzzCorpus, CommandLine) {
  expect_corpus("command_line",
                {
                    nul_joined_seed("help", {"--help"}),
                    nul_joined_seed("sdk", {"cfg", "--sdk", "sdk"}),
                    nul_joined_seed("tiles", {"cfg", "--sdk", "sdk", "--tiles", "64", "--timeout-seconds", "5"}),
                    nul_joined_seed("gemm-constraint", {"cfg", "--sdk", "sdk", "--gemm-plan-constraint",
                                                        "7:4x2x1:1x1:64:standard:normal:complete:direct"}),
                    nul_joined_seed("replay", {"cfg", "--sdk", "sdk", "--replay-exchange-schedule", "s.json",
                                               "--exchange-replay-tiles", "70000"}),
                    nul_joined_seed("workload", {"cfg", "--sdk", "sdk", "--workload", "mlp", "--mlp-dim", "1152"}),
                });
}

// A constraint here has eight fields separated by colons. The first two seeds use different words
// in the last four fields; the third is the first one with two numbers, 4x2, where the others have
// three.
TEST(FuzzCorpus, GemmPlanConstraint) {
  expect_corpus("gemm_plan_constraint",
                {
                    text_seed("normal", "7:4x2x1:1x1:64:standard:normal:complete:direct"),
                    text_seed("swapped", "0:1x1x1:1x1:1:interleaved:swapped:batch-65535:match-remote"),
                    text_seed("short-grid", "7:4x2:1x1:64:standard:normal:complete:direct"),
                });
}

// Lays out a row as the plan-word target takes it apart: four bytes of base, then the words,
// lowest byte first. A base of 0x5C000 becomes 00 C0 05 00, and no base becomes 01 00 00 00. A
// base passed in must be even, because the target takes an odd one to mean that there is none.
std::vector<std::uint8_t> words_seed(std::optional<std::uint32_t> base, const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> out;
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put32(base.value_or(1));  // bit 0 set: no base
  for (std::uint32_t w : words) put32(w);
  return out;
}

TEST(FuzzCorpus, PlanWords) {
  using namespace zur_exchange::encoding;
  // Most words are put together from a leading pattern and fields shifted into place: 0x64000000,
  // 4 << 14 and 0x2640 give 0x64012640. The list is used twice, with and without a base, so the
  // decoder meets the same row in both forms.
  const std::vector<std::uint32_t> every_kind = {
      delay_word(10), sync_word(3), 0x64000000 | (4u << 14) | 0x2640, 0x60000000 | (127u << 19) | 7,
      0xF0000000 | (63u << 21) | (4096u << 3) | 5, (20u << 18) | 300, 0x70100000 | (2u << 21) | (1u << 18) | 0x45,
      0x78000000 | (9u << 21) | (0x100u << 3) | 1, send_off_word(3, 4096), 1, 0x43A00000};
  // The pair that is cut short ends in 0xF7E00000, which has the top bits of 0xF0000000 | (63 <<
  // 21) from the list above and zeros below. In the last seed the base is the highest word
  // address, so the address of its second word wraps from 0xFFFFFFFC to 0.
  expect_corpus("plan_words", {
                                  Seed{"every-kind-at-base", words_seed(0x5C000, every_kind)},
                                  Seed{"every-kind-no-base", words_seed(std::nullopt, every_kind)},
                                  Seed{"truncated-pair", words_seed(std::nullopt, {0x43A00000, 0xF7E00000})},
                                  Seed{"top-of-memory", words_seed(0xFFFFFFFC, {0x43A00000, 0x43A00000})},
                              });
}

// The target runs both the .env parser and the log filter on each text. It defines HOME but not
// NOT_SET, so the substitution seed meets a known and an unknown name. A doubled backslash here is
// one backslash in the seed, while the plain \n inside the value of C is a real line break within
// quotes. The malformed seed puts an unclosed ${A between two good lines.
TEST(FuzzCorpus, Environment) {
  expect_corpus(
      "environment",
      {
          text_seed("plain", "# comment\n\nA=hello\nexport B=2\n  C = spaced  out  \nD=\nE.x=dotted\n"),
          text_seed("quotes", "A='$HOME ${HOME} \\n # kept'\nB=\"a\\nb \\\"q\\\" \\$ # not\"\nC=\"first\nsecond\" # c\n"),
          text_seed("substitution", "A=base\nB=${A}/dir\nC=\"$A-x $HOME\"\nD=$A.bak\nE=[$NOT_SET]\nF=cost $5 and $\r\n"),
          text_seed("malformed", "A=before\nX=${A\nB=after\n"),
          text_seed("log-filter", "info,zur_codegen::mid=trace,zur_exchange=off"),
          text_seed("log-level", "debug"),
      });
}

TEST(FuzzCorpus, RuntimeSource) {
  const fs::path device = fs::path(ZUR_TEST_SOURCE_DIR) / "device";
  std::string runtime;
  {
    // Read in binary, so the seed holds the file's exact bytes.
    std::ifstream in(device / "static_runtime.S", std::ios::binary);
    runtime.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A file that cannot be opened leaves the string empty without any error, so this is where a
  // missing source shows.
  ASSERT_FALSE(runtime.empty());
  // The target takes the last NUL-separated piece as the source and the earlier ones as arguments.
  // The static runtime has no arguments before it, whereas the defines seed passes -DFLAG to get
  // past its own #error and -DVALUE to fill in ${VALUE}. The last seed calls a routine it does not
  // define and leaves out the closing end.
  expect_corpus("runtime_source",
                {
                    text_seed("static-runtime", runtime),
                    nul_joined_seed("defines", {"-DVALUE=0x3e000000", "-DFLAG", "-O2",
                                                "#ifdef FLAG\nroutine r\n  setzi m3, ${VALUE}\n  word .l\n"
                                                "label l\n  return\nend\n#else\n#error no flag\n#endif\n"}),
                    text_seed("error", "routine a\n  call missing\n// no end\n"),
                });
}

// Fixtures of the target's graph (x, w and the output all [2, 2]) for two
// calls, laid out as the fixture checks' tests lay theirs out, every
// descriptor naming the one tensor file "t.bin"; and the damaged ones of
// those tests.
TEST(FuzzCorpus, ReferenceFixture) {
  // Turns floats into the bytes of a tensor file, four per value and lowest first: 1.0f has the
  // bits 0x3F800000 and is written as 00 00 80 3F.
  const auto floats = [](const std::vector<float>& values) {
    std::string bytes;
    for (float v : values) {
      // Works on the bits and not on the value, so a NaN is written like any other number.
      const auto bits = std::bit_cast<std::uint32_t>(v);
      for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>(bits >> (8 * b)));
    }
    return bytes;
  };
  // The shape is pasted in as JSON text, the file name as the inside of a string without escaping.
  // That lets a seed give any shape, but a file name with a quote or backslash would break the
  // manifest.
  const auto descriptor = [](const std::string& shape, const std::string& file) {
    return R"({"shape": )" + shape + R"(, "file": ")" + file + R"("})";
  };
  // x and expected are complete JSON values, so a damaged descriptor can take the place of a good
  // one.
  const auto fixture_case = [](const std::string& name, const std::string& x, const std::string& expected) {
    return R"({"name": ")" + name + R"(", "inputs": {"x": )" + x + R"(}, "expected": )" + expected + "}";
  };
  const auto manifest = [](const std::string& parameter, const std::string& cases) {
    return R"({"comment": "ignored", "parameters": {"w": )" + parameter + R"(}, "cases": )" + cases + "}";
  };
  const std::string t = descriptor("[2, 2]", "t.bin");
  // Two cases, to match the two calls the target checks for; the seed with three empty cases
  // breaks that on purpose.
  const std::string two_cases = "[" + fixture_case("a", t, t) + ", " + fixture_case("b", t, t) + "]";
  // Four floats make 16 bytes, what a [2, 2] tensor needs; dropping the first byte leaves 15.
  // These bytes contain NULs, which does no harm after the join because the target cuts at the
  // first NUL only. The manifest before it must not contain one.
  const std::string values = floats({1.0f, -2.5f, 0.0f, 3.25f});
  // The shape-and-file seed combines three faults: dimensions whose product does not fit in 64
  // bits, a file given as a number, and a descriptor without a shape.
  expect_corpus("reference_fixture",
                {
                    nul_joined_seed("two-cases", {manifest(t, two_cases), values}),
                    nul_joined_seed("nonfinite", {manifest(t, two_cases), floats({1.0f, std::nanf(""), 0.0f, 2.0f})}),
                    nul_joined_seed("one-byte-short", {manifest(t, two_cases), values.substr(1)}),
                    nul_joined_seed("shape-and-file",
                                    {manifest(descriptor("[4294967295, 4294967295, 4294967295]", "t.bin"),
                                              "[" + fixture_case("a", R"({"shape": [2, 2], "file": 7})", t) + ", " +
                                                  fixture_case("b", R"({"file": "t.bin"})", t) + "]"),
                                     values}),
                    nul_joined_seed("three-cases", {manifest(t, "[{}, {}, {}]"), values}),
                    text_seed("cases-object", R"({"parameters": {}, "cases": {"0": {}}})"),
                });
}

// Calibrations of the target's graph (the small ViT encoder of two layers):
// one that applies, and those its tests refuse.
TEST(FuzzCorpus, Calibration) {
  // The stems come from a model that is really built, so the calibrations follow its weight names
  // instead of a list kept by hand.
  auto built = quorvel::vit::build(quorvel::vit::Options{.vit_model = quorvel::vit::Model::SiglipSo400m,
                                                         .vit_batch = 1,
                                                         .vit_layers = 2,
                                                         .vit_small = true,
                                                         .vit_image_size = {}},
                                   false);
  ASSERT_TRUE(built.has_value());
  // Every weight's stem with one scale per layer template (layer numbers
  // removed), so the two layers agree.
  const auto calibration = [&](const std::string& replaced_stem, const std::string& replacement,
                               const std::string& head) {
    std::string entries;
    for (const auto& input : built->inputs) {
      if (!input.name.starts_with("vit.") || !input.name.ends_with(".weight")) continue;
      // Cuts off the 4 characters of "vit." and the 7 of ".weight": "vit.map.mlp.down.weight"
      // becomes "map.mlp.down".
      const std::string stem = input.name.substr(4, input.name.size() - 4 - 7);
      if (stem == "embedding") continue;
      // The scale depends on the stem's length alone and lies between -16 and 15. "map.mlp.down"
      // has 12 characters and gets -4; "encoder.layer1.mlp.up" has 21 and gets 5, the same as its
      // layer0 twin. The cast comes before the subtraction because the unsigned 12 - 16 would wrap
      // around.
      const int scale = static_cast<int>(stem.size() % 32) - 16;
      std::string entry = "\"" + stem + "\": {\"weight\": " + std::to_string(scale) +
                          ", \"activation\": " + std::to_string(scale) + "}";
      // The stem must match exactly. A name the model does not have replaces nothing, and the seed
      // would then equal the one that applies; the empty name is used for just that.
      if (stem == replaced_stem) entry = "\"" + stem + "\": " + replacement;
      entries += (entries.empty() ? "" : ", ") + entry;
    }
    return "{" + head + R"(, "scales": {)" + entries + "}}";
  };
  // Members without the outer braces, which the lambda adds, so a seed can append another member
  // to the head or leave one out.
  const std::string head = R"("shared_operand_scale": true, "fp16_embedding": true, "nearest": [])";
  // The replacements are chosen against the computed scales: 3 and 4 differ from each other, 16 is
  // one past the highest scale the formula gives, and 15 for layer 1 no longer agrees with the 5
  // of layer 0.
  expect_corpus("calibration",
                {
                    text_seed("applies", calibration("", "", head)),
                    text_seed("gptq", calibration("", "", head + R"(, "gptq": {})")),
                    text_seed("no-fp16-embedding", calibration("", "", R"("shared_operand_scale": true, "nearest": [])")),
                    text_seed("different-scales",
                              calibration("map.mlp.down", R"({"weight": 3, "activation": 4})", head)),
                    text_seed("out-of-range",
                              calibration("map.mlp.down", R"({"weight": 16, "activation": 16})", head)),
                    text_seed("layers-vary",
                              calibration("encoder.layer1.mlp.up", R"({"weight": 15, "activation": 15})", head)),
                });
}

}  // namespace
