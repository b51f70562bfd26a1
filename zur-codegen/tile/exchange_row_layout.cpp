/*
 * Assigns addresses to one tile's exchange rows in two passes over the phases. The counting pass
 * groups rows by sharing key and collects the word positions that vary; the placement pass then
 * moves a cursor through the table, storing a row at its first use and adding the values and patch
 * tables each phase needs. Both passes must see the same phases in the same order, because the
 * link from phase to key is by index. The same code computes sizes alone when no output is given,
 * so sizes and layouts cannot drift apart. Tiles beyond the scheduled ones skip both passes.
 */
#include "zur-codegen/tile/exchange_row_layout.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "zur-codegen/exchange/diagnostic/exchange_tile_diagnostic.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/debug.hpp"
#include "zur-exchange/encoding/plan_word.hpp"
#include "zur-exchange/row_patching.hpp"

namespace zur_codegen::tile {
namespace {

using exchange::PhysicalExchangePhase;
using Words = std::vector<std::uint32_t>;

// Rows with repeat patches carry their phase id, so they are never shared.
using SharingKey = std::pair<Words, std::optional<std::uint32_t>>;

struct SharingKeyHash {
  std::size_t operator()(const SharingKey& key) const noexcept {
    // The phase id goes into the seed, so equal words with different owners usually hash apart.
    // Equality still compares the whole key, so a collision costs only time.
    std::uint64_t h = key.second ? 0x9E3779B97F4A7C15u ^ *key.second : 0;
    for (const std::uint32_t word : key.first) h = (h ^ word) * 0x100000001B3u;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

// Everything the phases using one sharing key have in common.
struct KeyUse {
  std::uint32_t uses = 0;
  // Word positions where some use differs from the cleared form, ascending.
  std::vector<std::uint32_t> positions;
  // Set once the first use is placed.
  bool placed = false;
  // Phase index of the first use, whose words are stored.
  std::size_t first_phase = 0;
  std::uint32_t address = 0;
  // End of the stored row. An offsets list lies here only when the row's uses rewrite address
  // words.
  std::uint32_t offsets_address = 0;
};

// Filled by the counting pass, then updated by the placement pass, which records in each key where
// its row went. A second placement needs a fresh count.
struct Uses {
  std::vector<KeyUse> keys;
  // Per phase, its key's index in `keys`.
  std::vector<std::size_t> key_of_phase;
};

std::unexpected<TileLoweringError> overflow() { return std::unexpected(TileLoweringError::overflow()); }

// The cursor moved past `words` 32-bit words.
std::optional<std::uint32_t> advance(std::uint32_t cursor, std::size_t words) {
  const auto count = zur_common::checked_cast<std::uint32_t>(words);
  // Below 2^30 words the byte count stays below 2^32, so the multiplication cannot wrap. From
  // cursor 8, three words lead to 20.
  if (!count || *count >= (std::uint32_t{1} << 30)) return std::nullopt;
  return zur_common::checked_add(cursor, *count * 4);
}

std::optional<std::uint32_t> align8(std::uint32_t cursor) {
  // Above this limit adding 7 would wrap to a low address. Below it, 13 becomes 20 and is masked
  // down to 16.
  if (cursor > 0xFFFFFFF8u) return std::nullopt;
  return (cursor + 7) & ~std::uint32_t{7};
}

bool has_repeat_patches(const PhysicalExchangePhase& phase, std::uint16_t tile) {
  // A patch list too short for the tile means no patches, whereas a missing row is an error.
  return tile < phase.row_patches.size() && !phase.row_patches[tile].empty();
}

// Counting pass: the sharing key of every phase's row, how many phases use
// each key, and the union of their address positions.
std::expected<Uses, TileLoweringError> count_uses(std::span<const PhysicalExchangePhase> phases,
                                                  std::uint16_t tile) {
  Uses result;
  result.key_of_phase.reserve(phases.size());
  std::unordered_map<SharingKey, std::size_t, SharingKeyHash> index;
  index.reserve(phases.size());
  for (const PhysicalExchangePhase& phase : phases) {
    if (tile >= phase.rows.size()) return std::unexpected(TileLoweringError::missing_exchange_row(tile));
    const Words& row = phase.rows[tile];
    Words cleared = zur_exchange::normalized_exchange_address_words(row);
    std::optional<std::uint32_t> own;
    if (has_repeat_patches(phase, tile)) own = phase.phase.index;
    // The size of keys is the index the new entry will get, so it must be read before the
    // emplace_back below. For a known key the argument is ignored and the existing index stands.
    const auto [it, inserted] = index.try_emplace(SharingKey{std::move(cleared), own}, result.keys.size());
    if (inserted) result.keys.emplace_back();
    KeyUse& key = result.keys[it->second];
    key.uses += 1;
    // The cleared words may have been moved into the map, so they are read back from the stored
    // key. The loop indexes them by the row's length, so clearing must keep the number of words.
    const Words& normalized = it->first.first;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (row[i] != normalized[i]) key.positions.push_back(static_cast<std::uint32_t>(i));
    }
    result.key_of_phase.push_back(it->second);
  }
  // Each use appended its own positions, so {3, 5} and {3, 7} arrive as 3, 5, 3, 7 and leave as 3,
  // 5, 7. Sorting must come first, because unique drops only neighbouring duplicates, and
  // placement relies on the last position being the largest.
  for (KeyUse& key : result.keys) {
    std::ranges::sort(key.positions);
    const auto tail = std::ranges::unique(key.positions);
    key.positions.erase(tail.begin(), tail.end());
  }
  return result;
}

// Repeat patches: an evenly stepped run of three or more values is computed
// per iteration, anything else stored as a table at the cursor.
std::expected<std::uint32_t, TileLoweringError> place_patches(const std::vector<exchange::ExchangeRowPatch>& patches,
                                                              std::uint32_t cursor,
                                                              std::vector<ExchangePatch>* placed) {
  for (const exchange::ExchangeRowPatch& patch : patches) {
    const auto& values = patch.values;
    // With one or two values a table is always written. The values 8, 12, 16 become start 8 and
    // step 4 and take no table space; 8, 12, 20 are stored as three words.
    bool stepped = values.size() > 2;
    for (std::size_t i = 2; stepped && i < values.size(); ++i) {
      stepped = values[i] - values[i - 1] == values[1] - values[0];
    }
    if (stepped) {
      if (placed) placed->push_back({patch.word, ExchangePatch::Arithmetic{values[0], values[1] - values[0]}});
      continue;
    }
    const std::uint32_t address = cursor;
    const auto next = advance(cursor, values.size());
    if (!next) return overflow();
    // The cursor moves even when nothing is recorded, which keeps the sizing run equal to the real
    // one.
    cursor = *next;
    if (placed) placed->push_back({patch.word, ExchangePatch::Table{values, address}});
  }
  return cursor;
}

std::expected<void, TileLoweringError> check_row_data(const PhysicalExchangePhase& phase, std::uint16_t tile,
                                                      std::uint32_t row_address) {
  const auto diagnostic = exchange::diagnostic::diagnose_exchange_tile(phase, tile, row_address);
  if (!diagnostic) return std::unexpected(TileLoweringError::exchange_diagnostic(diagnostic.error()));
  for (const exchange::diagnostic::ExchangeActivityDiagnostic& entry : diagnostic->activities) {
    // The first overlapping activity ends the check, so at most one conflict is reported.
    if (!entry.overlaps_row) continue;
    const exchange::ExchangeActivity& activity = entry.activity;
    return std::unexpected(TileLoweringError::exchange_row_data_conflict(
        {tile, phase.phase, row_address, activity.transfer, activity.kind, activity.address}));
  }
  return {};
}

// Placement pass of a scheduled tile; `out` is null when only the size is wanted.
std::expected<std::uint32_t, TileLoweringError> place_rows(std::span<const PhysicalExchangePhase> phases,
                                                           std::uint16_t tile, std::uint32_t cursor, Uses& uses,
                                                           bool check_data_conflicts, ExchangeRowLayout* out) {
  for (std::size_t p = 0; p < phases.size(); ++p) {
    const PhysicalExchangePhase& phase = phases[p];
    // The counting pass checked only the rows, so the other per-tile lists are checked here before
    // they are indexed.
    if (tile >= phase.active_tiles.size() || tile >= phase.rows.size() || tile >= phase.receive_bases.size()) {
      return std::unexpected(TileLoweringError::missing_exchange_row(tile));
    }
    const Words& row = phase.rows[tile];
    KeyUse& key = uses.keys[uses.key_of_phase[p]];
    // A row used once is stored with its own address words and needs no rewriting, and neither
    // does a shared row without any.
    const bool variable = key.uses >= 2 && !key.positions.empty();
    // Positions become byte offsets below; 0x3FFFFFFF is the largest whose multiple of 4 fits 32
    // bits.
    if (variable && key.positions.back() > 0x3FFFFFFF) return overflow();
    // With a base of 0, a 5-word row used by two phases and varying in one word takes bytes 0 to
    // 20, its offsets list 20 to 24, the first phase's value 24 to 28 and the second's 28 to 32.
    // Later uses add only values.
    if (!key.placed) {
      // The row, then its offsets list when its uses rewrite address words.
      const auto address = align8(cursor);
      if (!address) return overflow();
      const auto row_end = advance(*address, row.size());
      if (!row_end) return overflow();
      const auto end = variable ? advance(*row_end, key.positions.size()) : row_end;
      if (!end) return overflow();
      key.placed = true;
      key.first_phase = p;
      key.address = *address;
      key.offsets_address = *row_end;
      cursor = *end;
    }
    PlacedExchange placed;
    if (variable) {
      const std::uint32_t values_address = cursor;
      const auto next = advance(cursor, key.positions.size());
      if (!next) return overflow();
      cursor = *next;
      if (out) {
        ExchangeSetupPatch setup{{}, key.offsets_address, {}, values_address};
        setup.offsets.reserve(key.positions.size());
        setup.values.reserve(key.positions.size());
        for (const std::uint32_t position : key.positions) {
          setup.offsets.push_back(position * 4);
          // The value comes from this phase's own row, not from the stored one. The first use gets
          // a setup patch too, since another use may have rewritten the words before it is called
          // again.
          setup.values.push_back(row[position]);
        }
        placed.setup = std::move(setup);
      }
    }
    const bool patched = has_repeat_patches(phase, tile);
    if (patched) {
      const auto next = place_patches(phase.row_patches[tile], cursor, out ? &placed.patches : nullptr);
      if (!next) return std::unexpected(next.error());
      cursor = *next;
    }
    const bool active = phase.active_tiles[tile];
    if (check_data_conflicts && active) {
      // Checked for every active phase, even when the row is already placed, because phases
      // sharing a row can have different transfers.
      if (auto checked = check_row_data(phase, tile, key.address); !checked) return std::unexpected(checked.error());
    }
    if (out) {
      placed.words = phases[key.first_phase].rows[tile];
      placed.address = key.address;
      placed.base_value = phase.receive_bases[tile];
      placed.active = active;
      // When a phase id occurs again its entry is replaced, but the space taken by the earlier one
      // stays in the table.
      out->placed.insert_or_assign(phase.phase, std::move(placed));
    }
  }
  return cursor;
}

// A tile beyond the scheduled ones calls one shared Return row in every phase.
ExchangeRowLayout inactive_layout(std::span<const PhysicalExchangePhase> phases, std::uint32_t cursor,
                                  bool build) {
  ExchangeRowLayout layout{{}, cursor};
  if (phases.empty()) return layout;
  // The cursor is a multiple of 8, so it is at most 0xFFFFFFF8 and adding one word cannot wrap.
  layout.end = cursor + 4;
  if (!build) return layout;
  for (const PhysicalExchangePhase& phase : phases) {
    layout.placed.insert_or_assign(
        phase.phase, PlacedExchange{{zur_exchange::encoding::kReturnWord}, cursor, {}, std::nullopt, 0, false});
  }
  return layout;
}

std::expected<ExchangeRowLayout, TileLoweringError> lay_out(std::span<const PhysicalExchangePhase> phases,
                                                            std::uint16_t tile, std::uint16_t scheduled_tiles,
                                                            std::uint32_t base, bool check_data_conflicts,
                                                            bool build) {
  const auto cursor = align8(base);
  if (!cursor) return overflow();
  if (tile >= scheduled_tiles) return inactive_layout(phases, *cursor, build);
  auto uses = count_uses(phases, tile);
  if (!uses) return std::unexpected(uses.error());
  ExchangeRowLayout layout;
  // A null output keeps every cursor step and overflow check but leaves the map empty.
  const auto end = place_rows(phases, tile, *cursor, *uses, check_data_conflicts, build ? &layout : nullptr);
  if (!end) return std::unexpected(end.error());
  layout.end = *end;
  return layout;
}

}  // namespace

std::expected<ExchangeRowLayout, TileLoweringError> layout_exchange_rows(
    std::span<const exchange::PhysicalExchangePhase> phases, std::uint16_t tile, std::uint16_t scheduled_tiles,
    std::uint32_t base, bool check_data_conflicts) {
  return lay_out(phases, tile, scheduled_tiles, base, check_data_conflicts, true);
}

std::expected<std::uint32_t, TileLoweringError> compact_exchange_table_bytes(
    std::span<const exchange::PhysicalExchangePhase> phases, std::uint16_t tiles, std::uint16_t scheduled_tiles) {
  std::uint32_t largest = 0;
  // Every tile beyond the scheduled ones has the same table.
  const std::uint16_t distinct = tiles > scheduled_tiles ? static_cast<std::uint16_t>(scheduled_tiles + 1) : tiles;
  // One tile past the scheduled ones stands for the rest: with 1000 tiles and 600 scheduled, 601
  // tables are measured. Each starts at 0, so its end is its size.
  for (std::uint16_t tile = 0; tile < distinct; ++tile) {
    const auto layout = lay_out(phases, tile, scheduled_tiles, 0, false, false);
    if (!layout) return std::unexpected(layout.error());
    largest = std::max(largest, layout->end);
  }
  return largest;
}

void write_debug(zur_common::DebugWriter& w, const PlacedExchange& placed) {
  w.record("PlacedExchange")
      .field("words", placed.words)
      .field("address", placed.address)
      .field("patches", placed.patches)
      .field("setup", placed.setup)
      .field("base_value", placed.base_value)
      .field("active", placed.active)
      .finish();
}

}  // namespace zur_codegen::tile
