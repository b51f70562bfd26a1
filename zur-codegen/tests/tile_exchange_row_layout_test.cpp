/*
 * Checks how one tile's exchange rows are packed into memory, phase by phase, together with the
 * tables that patch them. Most tests build phases with the uniform_phase fixture, adjust single
 * tiles, run the layout and compare exact addresses, so each expected number follows from word
 * counts and alignment to 8 bytes. Others cover address overflow, absent per-tile data, the
 * optional check for data near the rows, and the largest table size over a range of tiles.
 */
#include "zur-codegen/tile/exchange_row_layout.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zur-codegen/tests/tile_phase_fixture.hpp"
#include "zur-common/debug.hpp"
#include "zur-exchange/row_patching.hpp"

namespace {

namespace tile = zur_codegen::tile;
using zur_codegen::tile::ExchangePatch;
using zur_codegen::tile::ExchangeSetupPatch;
using zur_codegen::exchange::ExchangeActivity;
using zur_codegen::exchange::ExchangeActivityKind;
using zur_codegen::exchange::ExchangeRowPatch;
using zur_codegen::exchange::PhysicalExchangePhase;
using zur_codegen::low::graph::ExchangePhaseId;
using tile::PlacedExchange;
using tile_test::uniform_phase;
using Words = std::vector<std::uint32_t>;

// Already a multiple of 8, so the first row starts exactly here unless a test passes another base.
constexpr std::uint32_t kBase = 0x5C000;
// Three words, hence 12 bytes: a row placed at 0x5C000 ends at 0x5C00C, and a row after it starts
// at 0x5C010.
const Words kFirstRow{0x41800003, 0x78000008, 0x43A00000};
// Differs from the first row in the second word only.
const Words kSecondRow{0x41800003, 0x78000010, 0x43A00000};
// No address field: equal to its cleared form.
const Words kPlainRow{0x41800003, 0x43A00000};


// Lays out with the data conflict check switched off. A function that returns a value cannot use
// ASSERT, so a failure is recorded and an empty layout returned; the callers' at() then throws
// instead of reading an absent result.
tile::ExchangeRowLayout lay_out(const std::vector<PhysicalExchangePhase>& phases, std::uint32_t base = kBase,
                                std::uint16_t tile = 0, std::uint16_t scheduled = 1) {
  auto layout = tile::layout_exchange_rows(phases, tile, scheduled, base, false);
  EXPECT_TRUE(layout) << layout.error().message();
  return layout.value_or(tile::ExchangeRowLayout{});
}

TEST(ExchangeRowLayout, RowsDifferingInAddressesShareOneCopyWithSetupPatches) {
  // The premise: the second word's address field is what the rows differ in.
  ASSERT_EQ(zur_exchange::normalized_exchange_address_words(kFirstRow),
            zur_exchange::normalized_exchange_address_words(kSecondRow));
  // Guards against a vacuous premise: clearing must really change the row, otherwise the equality
  // above would hold for rows without an address field too.
  ASSERT_NE(zur_exchange::normalized_exchange_address_words(kFirstRow), kFirstRow);

  const auto layout = lay_out({uniform_phase(0, kFirstRow), uniform_phase(1, kSecondRow)});
  // The row takes 12 bytes up to 0x5C00C, the shared offset list one word up to 0x5C010, and each
  // phase one value word, at 0x5C010 and 0x5C014, which ends at 0x5C018.
  EXPECT_EQ(layout.end, 0x5C018u);
  ASSERT_EQ(layout.placed.size(), 2u);
  EXPECT_EQ(layout.placed.at(ExchangePhaseId{0}),
            (PlacedExchange{kFirstRow, 0x5C000, {}, ExchangeSetupPatch{{4}, 0x5C00C, {0x78000008}, 0x5C010}, 0x100,
                            true}));
  // The stored words are the first use's; the second use writes its own.
  EXPECT_EQ(layout.placed.at(ExchangePhaseId{1}),
            (PlacedExchange{kFirstRow, 0x5C000, {}, ExchangeSetupPatch{{4}, 0x5C00C, {0x78000010}, 0x5C014}, 0x101,
                            true}));
}

TEST(ExchangeRowLayout, RepeatPatchesKeepARowToItsPhase) {
  // Runs with the patch on either phase: a patched row must neither be reused by a later phase nor
  // reuse an earlier copy, even when the words are identical.
  for (const std::size_t patched : {0u, 1u}) {
    std::vector<PhysicalExchangePhase> phases{uniform_phase(0, kFirstRow), uniform_phase(1, kFirstRow)};
    phases[patched].row_patches[0] = {ExchangeRowPatch{1, {0x78000008, 0x78000018}}};
    const auto layout = lay_out(phases);
    const PlacedExchange& first = layout.placed.at(ExchangePhaseId{0});
    const PlacedExchange& second = layout.placed.at(ExchangePhaseId{1});
    EXPECT_EQ(first.address, 0x5C000u) << patched;
    // With a copy of its own, each phase needs no setup patch to restore the address words.
    EXPECT_FALSE(first.setup) << patched;
    EXPECT_FALSE(second.setup) << patched;
    // Row, then (in the patched phase) its two-value table, then the next
    // row at the next 8-aligned address.
    EXPECT_EQ(second.address, patched == 0 ? 0x5C018u : 0x5C010u) << patched;
    const PlacedExchange& with_patch = patched == 0 ? first : second;
    ASSERT_EQ(with_patch.patches.size(), 1u);
    EXPECT_EQ(with_patch.patches[0],
              (ExchangePatch{1, ExchangePatch::Table{{0x78000008, 0x78000018}, patched == 0 ? 0x5C00Cu : 0x5C01Cu}}));
    // Both arrangements end at the same place: a last row from 0x5C018 ends at 0x5C024, and so
    // does a two-word table from 0x5C01C.
    EXPECT_EQ(layout.end, 0x5C024u) << patched;
  }
}

TEST(ExchangeRowLayout, SharingAndSetupPatchesByAddressFields) {
  struct Case {
    const char* name;
    std::vector<Words> rows;
    // Per phase: address and whether it has a setup patch.
    std::vector<std::pair<std::uint32_t, bool>> expected;
    std::uint32_t end;
  };
  // A setup patch appears only when a row has address fields and more than one use. In the last
  // case phase 0 takes the row, offset list and its value up to 0x5C014, the plain row fills
  // 0x5C018 to 0x5C020, and phase 2 appends only its value word, ending at 0x5C024. Values are
  // thus placed when their phase is reached, not next to the shared row.
  const Case cases[] = {
      {"identical rows without address fields", {kPlainRow, kPlainRow}, {{0x5C000, false}, {0x5C000, false}}, 0x5C008},
      {"identical rows with address fields", {kFirstRow, kFirstRow}, {{0x5C000, true}, {0x5C000, true}}, 0x5C018},
      {"a row used once", {kFirstRow, kPlainRow}, {{0x5C000, false}, {0x5C010, false}}, 0x5C018},
      {"a shared row between two others",
       {kFirstRow, kPlainRow, kSecondRow},
       {{0x5C000, true}, {0x5C018, false}, {0x5C000, true}},
       0x5C024},
  };
  for (const Case& c : cases) {
    std::vector<PhysicalExchangePhase> phases;
    for (std::uint32_t i = 0; i < c.rows.size(); ++i) phases.push_back(uniform_phase(i, c.rows[i]));
    const auto layout = lay_out(phases);
    // Looks each phase up by the id it was built with, which is its index in the row list.
    for (std::uint32_t i = 0; i < c.expected.size(); ++i) {
      const PlacedExchange& placed = layout.placed.at(ExchangePhaseId{i});
      EXPECT_EQ(placed.address, c.expected[i].first) << c.name << " phase " << i;
      EXPECT_EQ(placed.setup.has_value(), c.expected[i].second) << c.name << " phase " << i;
    }
    EXPECT_EQ(layout.end, c.end) << c.name;
  }
}

TEST(ExchangeRowLayout, EvenlySteppedPatchesAreArithmeticOthersTables) {
  PhysicalExchangePhase p = uniform_phase(0, kFirstRow);
  // Covers a rising run, a run of two values, an uneven run and a falling run. Several patches may
  // target the same word, and the results keep the order given here.
  p.row_patches[0] = {ExchangeRowPatch{1, {4, 8, 12}}, ExchangeRowPatch{0, {4, 8}}, ExchangeRowPatch{2, {4, 8, 13}},
                      ExchangeRowPatch{1, {12, 8, 4, 0}}};
  const auto layout = lay_out({p});
  const auto& patches = layout.placed.at(ExchangePhaseId{0}).patches;
  ASSERT_EQ(patches.size(), 4u);
  EXPECT_EQ(patches[0], (ExchangePatch{1, ExchangePatch::Arithmetic{4, 4}}));
  // Two values stay a table although any two are evenly spaced. It starts right after the 12-byte
  // row and takes 8 bytes, so the next table begins at 0x5C014.
  EXPECT_EQ(patches[1], (ExchangePatch{0, ExchangePatch::Table{{4, 8}, 0x5C00C}}));
  EXPECT_EQ(patches[2], (ExchangePatch{2, ExchangePatch::Table{{4, 8, 13}, 0x5C014}}));
  // A falling run wraps: the step is -4.
  EXPECT_EQ(patches[3], (ExchangePatch{1, ExchangePatch::Arithmetic{12, 0xFFFFFFFC}}));
  // The three-word table ends at 0x5C014 + 12 = 0x5C020; arithmetic patches take no table space.
  EXPECT_EQ(layout.end, 0x5C020u);
}

TEST(ExchangeRowLayout, BaseIsAlignedToEight) {
  // 0x5C004 rounds up to 0x5C008, and the two-word row then ends at 0x5C010.
  const auto layout = lay_out({uniform_phase(0, kPlainRow)}, 0x5C004);
  EXPECT_EQ(layout.placed.at(ExchangePhaseId{0}).address, 0x5C008u);
  EXPECT_EQ(layout.end, 0x5C010u);
  // Without phases the end is still the aligned base, not the base as passed.
  EXPECT_EQ(lay_out({}, 0x5C004).end, 0x5C008u);
}

TEST(ExchangeRowLayout, TilesBeyondTheScheduledOnesShareOneReturnRow) {
  const std::vector<PhysicalExchangePhase> phases{uniform_phase(0, kFirstRow, 2), uniform_phase(3, kSecondRow, 2)};
  // Tile 5 lies beyond the two scheduled tiles and the phases hold rows for two tiles only, so
  // success shows that no row is looked up for it.
  const auto layout = lay_out(phases, 0x5C004, 5, 2);
  // The base rounds up to 0x5C008 and one 4-byte word is stored once for both phases.
  EXPECT_EQ(layout.end, 0x5C00Cu);
  const PlacedExchange inactive{{0x43A00000}, 0x5C008, {}, std::nullopt, 0, false};
  EXPECT_EQ(layout.placed, (std::map<ExchangePhaseId, PlacedExchange>{{ExchangePhaseId{0}, inactive},
                                                                     {ExchangePhaseId{3}, inactive}}));
}

TEST(ExchangeRowLayout, LaterPhaseWithTheSameIdReplacesTheEarlier) {
  const auto layout = lay_out({uniform_phase(4, kPlainRow), uniform_phase(4, kFirstRow)});
  // Results are keyed by phase id, so two phases with id 4 leave a single entry.
  ASSERT_EQ(layout.placed.size(), 1u);
  EXPECT_EQ(layout.placed.at(ExchangePhaseId{4}).words, kFirstRow);
}

TEST(ExchangeRowLayout, FailuresNameTheirCause) {
  struct Case {
    const char* name;
    std::vector<PhysicalExchangePhase> phases;
    std::uint32_t base;
    const char* message;
  };
  PhysicalExchangePhase no_participation = uniform_phase(1, kPlainRow, 4);
  // Drops only the participation entry of tile 3; its row is still there, which separates this
  // failure from that of an absent row.
  no_participation.active_tiles.resize(3);
  PhysicalExchangePhase huge_table = uniform_phase(1, kPlainRow, 4);
  huge_table.row_patches[3] = {ExchangeRowPatch{0, std::vector<std::uint32_t>(64, 0)}};
  // Makes the 64 values uneven so that they must be stored as a table; an evenly stepped run would
  // need no space and could not overflow.
  huge_table.row_patches[3][0].values[1] = 1;
  // All cases lay out tile 3 of 4. Rounding 0xFFFFFFF9 up to 8 already leaves 32 bits. 0xFFFFFFF8
  // is aligned, but the 12-byte row after it does not fit. From 0xFFFFFF00 the 8-byte row fits and
  // ends at 0xFFFFFF08, and the 256-byte table then runs past the end.
  const Case cases[] = {
      {"a phase without the tile's row", {uniform_phase(0, kPlainRow, 4), uniform_phase(1, kPlainRow, 3)}, kBase,
       "exchange phase has no row for tile 3"},
      {"a phase without the tile's participation", {no_participation}, kBase, "exchange phase has no row for tile 3"},
      {"a base that cannot be aligned", {uniform_phase(0, kPlainRow, 4)}, 0xFFFFFFF9,
       "tile-program address arithmetic overflowed"},
      {"a row past the address space", {uniform_phase(0, kFirstRow, 4)}, 0xFFFFFFF8,
       "tile-program address arithmetic overflowed"},
      {"a patch table past the address space", {huge_table}, 0xFFFFFF00, "tile-program address arithmetic overflowed"},
  };
  for (const Case& c : cases) {
    const auto layout = tile::layout_exchange_rows(c.phases, 3, 4, c.base, false);
    ASSERT_FALSE(layout) << c.name;
    EXPECT_EQ(layout.error().message(), c.message) << c.name;
  }
  // The empty phase list only aligns the base.
  EXPECT_FALSE(tile::layout_exchange_rows({}, 0, 1, 0xFFFFFFF9, false));
}

// Tile 3 of phase 2 receives transfer 0 into `data_address`.
PhysicalExchangePhase receiving_phase(std::uint32_t data_address, bool active = true) {
  PhysicalExchangePhase p = uniform_phase(2, kFirstRow, 4);
  p.active_tiles[3] = active;
  // Two activities of four words, or 16 bytes, each. The send at 0x70000 comes first and stays
  // away from the rows, so a conflict can only come from the second entry, whose address the test
  // chooses.
  p.activities[3] = {ExchangeActivity{.transfer = 1, .address = 0x70000, .words = 4, .kind = ExchangeActivityKind::Send},
                     ExchangeActivity{.transfer = 0,
                                      .start = 5,
                                      .ready = 9,
                                      .end = 9,
                                      .address = data_address,
                                      .words = 4,
                                      .kind = ExchangeActivityKind::Receive}};
  return p;
}

// The row sits at 0x5C000 and is 12 bytes long, so data at 0x5C100 does not overlap it; sharing
// the memory element is enough for a refusal.
TEST(ExchangeRowLayout, ConflictCheckRefusesDataInTheRowsElement) {
  const std::vector<PhysicalExchangePhase> conflicting{receiving_phase(0x5C100)};
  const auto refused = tile::layout_exchange_rows(conflicting, 3, 4, kBase, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "tile 3 phase ExchangePhaseId(2) exchange row at 0x5c000 shares an SRAM element with transfer 0 Receive "
            "data at 0x5c100");
  // The debug form prints addresses in decimal where the message uses hexadecimal: 376832 is
  // 0x5C000 and 377088 is 0x5C100.
  EXPECT_EQ(zur_common::debug_string(refused.error()),
            "ExchangeRowDataConflict { tile: 3, phase: ExchangePhaseId(2), row_address: 376832, transfer: 0, kind: "
            "Receive, data_address: 377088 }");
  // Data ending just below the row's element, or starting in the next one.
  EXPECT_TRUE(tile::layout_exchange_rows(std::vector{receiving_phase(0x5BFF0)}, 3, 4, kBase, true));
  EXPECT_TRUE(tile::layout_exchange_rows(std::vector{receiving_phase(0x60000)}, 3, 4, kBase, true));
  // Without the check, or on a tile that does not take part, nothing is refused.
  EXPECT_TRUE(tile::layout_exchange_rows(conflicting, 3, 4, kBase, false));
  EXPECT_TRUE(tile::layout_exchange_rows(std::vector{receiving_phase(0x5C100, false)}, 3, 4, kBase, true));
}

TEST(ExchangeRowLayout, ConflictCheckReportsTheDiagnosticsFailure) {
  PhysicalExchangePhase p = receiving_phase(0x60000);
  // Removes the activities of tile 3 but leaves its row and participation, so placing the row
  // works and only the conflict check lacks its input. Its error is passed on instead of being
  // read as no conflict.
  p.activities.resize(3);
  const auto refused = tile::layout_exchange_rows(std::vector{p}, 3, 4, kBase, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "exchange diagnostic refers to missing tile 3");
  EXPECT_EQ(zur_common::debug_string(refused.error()), "ExchangeDiagnostic(DiagnosticTile(3))");
}

TEST(CompactExchangeTableBytes, LargestTableOverTheTiles) {
  // Tiles 0 and 2 use the plain row in both phases and share one 8-byte copy; only tile 1 has a
  // different row and a patch in the first phase.
  PhysicalExchangePhase first = uniform_phase(0, kPlainRow, 3);
  first.rows[1] = kFirstRow;
  first.row_patches[1] = {ExchangeRowPatch{1, {1, 2}}};
  const std::vector<PhysicalExchangePhase> phases{first, uniform_phase(1, kPlainRow, 3)};
  // Tile 1: its 12-byte row, an 8-byte table, then the plain row at 24.
  EXPECT_EQ(tile::compact_exchange_table_bytes(phases, 3, 3), 32u);
  // The second argument limits the tiles examined and the third says how many are scheduled. With
  // one tile only tile 0 counts, so the larger table of tile 1 has no effect.
  EXPECT_EQ(tile::compact_exchange_table_bytes(phases, 1, 3), 8u);
  EXPECT_EQ(tile::compact_exchange_table_bytes(phases, 0, 3), 0u);
  // With no tile scheduled, each tile needs just the one-word return row, hence 4 bytes.
  EXPECT_EQ(tile::compact_exchange_table_bytes(phases, 40, 0), 4u);
  EXPECT_EQ(tile::compact_exchange_table_bytes({}, 40, 3), 0u);
  // Tiles beyond the phases' rows count only when scheduled.
  const auto missing = tile::compact_exchange_table_bytes(phases, 5, 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exchange phase has no row for tile 3");
}

}  // namespace
