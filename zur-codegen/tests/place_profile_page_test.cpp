// The placement profile's HTML page in headless Chromium, for the hand-built
// profile, gemm-smoke at 64 tiles, a graph input named like markup and
// gemm-smoke at 1,472 tiles: texts, controls, bar colours, tooltips and
// details after real input, every lifetime form, pinning, the reuse switch,
// the highlight field and "Reset view". Every checked page leaves a
// screenshot under the build tree's test-artifacts/.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zur-codegen/place/profile/collect.hpp"
#include "zur-codegen/place/profile/page.hpp"
#include "zur-codegen/place/profile/write.hpp"
#include "zur-codegen/tests/place_profile_fixture.hpp"
#include "zur-codegen/tests/place_profile_smoke.hpp"
#include "zur-common/json/writer.hpp"
#include "zur-common/testing/browser.hpp"
#include "zur-common/testing/scratch.hpp"

namespace place_profile_page_test {

namespace {

using namespace place_profile_test;
namespace profile = zur_codegen::place::profile;
namespace fs = std::filesystem;
using zur_common::testing::Browser;
using zur_common::testing::ScratchDir;

// Step value that stands for the exchange of host outputs after the program's last step. A record
// whose first step is END_STEP exists only then, and one whose last step is END_STEP is still live
// there.
constexpr std::uint32_t END_STEP = 0xFFFFFFFF;
// Width in CSS pixels of the canvas's left gutter, which holds no bars. Every x computed below
// starts after it, so it has to match the page's own layout.
constexpr double LABEL_WIDTH = 88;
// The page's default row height in CSS pixels. go_to and the pixel checks assume it, so they hold
// only while the row-height control is at 16, as it is after loading or "Reset view".
constexpr double ROW_HEIGHT = 16;

// A JSON string literal is also a valid JavaScript expression, so the result can be spliced into
// evaluated code whatever quotes, backslashes or newlines the text holds.
std::string js_string(std::string_view text) {
  std::string out;
  zur_common::json::write_json_string(out, text);
  return out;
}

// Pads to five digits, as the page prints addresses. go_to types its address without padding.
std::string hex(std::uint32_t v) { return fmt::format("0x{:05x}", v); }
std::string with_commas(std::uint64_t v) {
  std::string digits = std::to_string(v), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the count of digits from it to the end is a multiple of
    // three: for 1472 that is i = 1, with three left, giving "1,472". The test i > 0 keeps 100
    // from becoming ",100".
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}
std::string bytes(std::uint64_t v) { return with_commas(v) + (v == 1 ? " byte" : " bytes"); }

// Each record, in file order, in the first lane it does not overlap.
std::vector<std::vector<std::size_t>> lanes_of(const profile::Tile& tile) {
  // Only addresses decide the lane, not lifetimes, so a record that reuses bytes of an earlier one
  // moves to a further lane. For example [0x10, 0x20), [0x18, 0x28), [0x20, 0x30) get lanes 0, 1
  // and 0. Lane 0 is the page's main row and the others are its reuse rows, so the order of
  // records matters.
  std::vector<std::vector<std::size_t>> lane_members;
  std::vector<std::size_t> lane(tile.allocations.size());
  for (std::size_t i = 0; i < tile.allocations.size(); ++i) {
    const auto& a = tile.allocations[i];
    std::size_t l = 0;
    for (; l < lane_members.size(); ++l) {
      bool free = true;
      for (const std::size_t j : lane_members[l]) {
        const auto& b = tile.allocations[j];
        // Ends are exclusive, so records that merely touch can share a lane. An empty record
        // overlaps nothing and therefore lands in lane 0.
        if (a.start < a.end && b.start < b.end && a.start < b.end && b.start < a.end) free = false;
      }
      if (free) break;
    }
    // The search ran past the last lane, so none was free. This also creates lane 0 for the first
    // record.
    if (l == lane_members.size()) lane_members.emplace_back();
    lane_members[l].push_back(i);
  }
  return lane_members;
}
std::size_t lane_of(const profile::Tile& tile, std::size_t record) {
  const auto lanes = lanes_of(tile);
  for (std::size_t l = 0; l < lanes.size(); ++l) {
    if (std::ranges::find(lanes[l], record) != lanes[l].end()) return l;
  }
  // Every record of the tile sits in exactly one lane, so this is reached only for an index the
  // tile does not have.
  return 0;
}

// The order of the tests matters. A record that starts at END_STEP also ends there, and would
// otherwise be printed with the raw number as its first step. Steps 0 to END_STEP give "whole
// program", 1 to END_STEP "1 – host output exchange", and 0 to 2 the plain range.
std::string lifetime(const profile::Allocation& a) {
  if (a.first == END_STEP) return "host output exchange";
  if (a.last == END_STEP && a.first == 0) return "whole program";
  if (a.last == END_STEP) return fmt::format("{} – host output exchange", a.first);
  return fmt::format("{} – {} (allocator events, inclusive)", a.first, a.last);
}

// The detail lines the page shows for one record.
std::vector<std::string> details(const profile::Profile& p, std::size_t tile, std::size_t record) {
  const profile::Tile& t = p.tiles[tile];
  const profile::Allocation& a = t.allocations[record];
  const std::size_t lane = lane_of(t, record);
  // The order is that of the page, and HandBuiltProfile reads the lifetime as element 4, so a line
  // inserted before it shifts that index. A record with start 0x60000, payload end 0x60014 and end
  // 0x60020 shows 32 bytes in all, a payload of 20 bytes and a tail of 12 bytes.
  std::vector<std::string> lines = {
      p.labels[a.label],
      fmt::format("Logical tile {} · physical {} · {}", t.logical, t.physical,
                  lane == 0 ? std::string("main row") : fmt::format("reuse row {}", lane)),
      fmt::format("{}–{} (end exclusive) · {}", hex(a.start), hex(a.end), bytes(a.end - a.start)),
      fmt::format("{} · {}{} · tail/padding {}", profile::kind_name(a.kind),
                  a.kind == profile::Kind::Support ? "reserved capacity " : "payload ", bytes(a.payload_end - a.start),
                  bytes(a.end - a.payload_end)),
      "Lifetime: " + lifetime(a)};
  // A record without shards, such as a plain reservation, gets no line here. One shard gives
  // "Shard 4", while two at the same place give "Alias shards 4, 5".
  if (a.shards.size() == 1) lines.push_back(fmt::format("Shard {}", a.shards[0].index));
  if (a.shards.size() > 1) {
    std::vector<std::uint32_t> ids;
    for (const auto shard : a.shards) ids.push_back(shard.index);
    lines.push_back(fmt::format("Alias shards {}", fmt::join(ids, ", ")));
  }
  return lines;
}

// Uses the same separator as Page::lines_of, so that expected and displayed lines compare as one
// string.
std::string joined(const std::vector<std::string>& lines) { return fmt::format("{}", fmt::join(lines, "|")); }

// A written profile page and its JSON, opened in the shared browser.
class Page {
 public:
  // Serialises the profile, writes the page into a scratch directory and opens it. The browser is
  // shared, so constructing another Page or opening another file takes it away from the page shown
  // before, and methods of the earlier object would then act on the wrong page.
  Page(const profile::Profile& p, const std::string& json_path_name) : profile_(p) {
    json_ = zur_common::json::write_document(p);
    path_ = dir_.path() / (json_path_name + ".html");
    zur_common::testing::write_text(path_, profile::page_html(json_));
    browser().open(path_, 1280, 900);
    // This text is part of the summary line. Waiting for it keeps the checks from reading elements
    // before the page has filled them.
    browser().wait_for_text("reused placements");
  }
  Browser& browser() const { return Browser::shared(); }
  const std::string& json() const { return json_; }

  // Results come back as text, which is why callers compare with "true" or "2" and convert numbers
  // with std::stod.
  std::string eval(const std::string& expression) const { return browser().evaluate(expression); }
  // The click gives the field focus and select() marks its old content, so that typing replaces it
  // instead of adding to it. Nothing is submitted: the tile and address fields still need their Go
  // button.
  void set_field(const std::string& id, const std::string& value) const {
    browser().click("#" + id);
    eval(fmt::format("document.getElementById('{}').select()", id));
    browser().type(value);
  }
  double bars_width() const { return std::stod(eval("document.getElementById('canvas').clientWidth")) - LABEL_WIDTH; }

  // The canvas pixel at (x, y) in CSS pixels as #rrggbb.
  std::string pixel(double x, double y) const {
    // The coordinates count from the canvas's corner, unlike the viewport points of go_to, and are
    // cut to whole pixels. getImageData reads the canvas's backing store, so they match CSS pixels
    // only while both have the same size. padStart keeps a channel value of 5 as "05".
    return eval(fmt::format(
        "(() => {{ const d = document.getElementById('canvas').getContext('2d').getImageData({}, {}, 1, 1).data;"
        " return '#' + [d[0], d[1], d[2]].map(v => v.toString(16).padStart(2, '0')).join(''); }})()",
        static_cast<int>(x), static_cast<int>(y)));
  }

  // Goes to the record's tile and centres its middle address; returns the
  // viewport point of that address on the record's row.
  std::pair<double, double> go_to(std::size_t tile, std::size_t record) const {
    const profile::Tile& t = profile_.tiles[tile];
    const profile::Allocation& a = t.allocations[record];
    // The tile comes first because only rows in view have a label element, and the lookup below
    // needs this tile's label to exist.
    set_field("tile-input", std::to_string(t.logical));
    browser().click("#tile-go");
    // Halving the length rather than the sum of both ends cannot overflow. For an empty record
    // this is its start.
    const std::uint32_t middle = a.start + (a.end - a.start) / 2;
    set_field("address-input", fmt::format("0x{:x}", middle));
    browser().click("#address-go");
    const std::string label = fmt::format("L{} P{}", t.logical, t.physical);
    // The label must match exactly, so that "L4 P…" does not find tile 45. Its top edge is the top
    // of the tile's main row.
    const double row_top = std::stod(eval(fmt::format(
        "[...document.querySelectorAll('.row-label')].find(e => e.textContent === {}).getBoundingClientRect().top",
        js_string(label))));
    const double left = std::stod(eval("document.getElementById('canvas').getBoundingClientRect().left"));
    // The address was centred, so it lies half the bars' width after the gutter. Lane l is l rows
    // below the main row: for lane 2 the point is 2 * 16 + 8 = 40 pixels under the label's top.
    // This needs reuse rows switched on.
    return {left + LABEL_WIDTH + bars_width() / 2, row_top + ROW_HEIGHT * lane_of(t, record) + ROW_HEIGHT / 2};
  }

  std::string lines_of(const std::string& id) const {
    return eval(fmt::format("[...document.getElementById('{}').children].map(e => e.textContent).join('|')", id));
  }

  // Hovers the record and returns the tooltip's lines.
  std::string hover(std::size_t tile, std::size_t record) const {
    const auto [x, y] = go_to(tile, record);
    browser().move_mouse(x, y);
    // The tooltip appears in answer to the mouse event, so its lines are read only once it is
    // shown.
    browser().wait_until("!document.getElementById('tooltip').hidden");
    return lines_of("tooltip");
  }

  void check_data_element() const {
    // Both sides are parsed and written again, so differences in escaping or white space between
    // the embedded data and the JSON do not count, while values and key order do.
    EXPECT_EQ(eval(fmt::format("JSON.stringify(JSON.parse(document.getElementById('profile-data').textContent)) === "
                               "JSON.stringify(JSON.parse({}))",
                               js_string(json_))),
              "true");
  }

  // Also checks the controls' starting values, so it has to run before anything on the page is
  // changed.
  void check_texts_and_controls() const {
    EXPECT_EQ(eval("document.title"), "ZUR memory placement");
    EXPECT_EQ(eval("document.querySelector('h1').textContent"), "ZUR memory placement");
    std::size_t records = 0, reused = 0;
    for (const profile::Tile& tile : profile_.tiles) {
      records += tile.allocations.size();
      const auto lanes = lanes_of(tile);
      // Records outside lane 0 count as reused: lanes of 5, 2 and 1 records make 8 allocations, 3
      // of them reused placements.
      for (std::size_t l = 1; l < lanes.size(); ++l) reused += lanes[l].size();
    }
    EXPECT_EQ(eval("document.getElementById('summary').textContent"),
              fmt::format("{} tiles · {} allocations/reservations · {} reused placements · 0x4c000–0xe8000",
                          with_commas(profile_.tiles.size()), with_commas(records), with_commas(reused)));
    // innerText holds only rendered text, so a caption that is present but hidden fails the
    // search.
    const std::string body = eval("document.body.innerText");
    for (const char* text : {"Support reservation", "Parameters", "Activations", "Scratch", "Padding / tail", "Empty",
                             "Reused allocations", "Reset view", "Clear selection", "Hover a region; click to pin."}) {
      EXPECT_NE(body.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(eval("[...document.querySelectorAll('button')].filter(b => b.textContent === 'Go').length"), "2");
    EXPECT_EQ(eval("[...document.querySelectorAll('button')].filter(b => b.textContent === 'Fit').length"), "1");
    EXPECT_EQ(eval("document.getElementById('reuse').checked"), "true");
    EXPECT_EQ(eval("document.getElementById('address-input').value"), "0x4c000");
    EXPECT_EQ(lines_of("detail-body"), "Hover a region; click to pin.");
  }

  // The first record of tile 0's main row with this kind and a payload of at
  // least `bytes`, or none.
  std::optional<std::size_t> record_of_kind(profile::Kind kind, std::uint32_t bytes = 8) const {
    // Limited to tile 0's main row because check_colours reads its pixels from the first row of
    // the canvas.
    const profile::Tile& t = profile_.tiles[0];
    const auto lanes = lanes_of(t);
    for (const std::size_t i : lanes[0]) {
      const auto& a = t.allocations[i];
      if (a.kind == kind && a.payload_end - a.start >= bytes) return i;
    }
    return std::nullopt;
  }

  // Pixels in the middle of bars are their kind's colour, at one byte per pixel.
  void check_colours() const {
    const std::pair<profile::Kind, const char*> colours[] = {{profile::Kind::Support, "#6675b5"},
                                                             {profile::Kind::Parameter, "#17854c"},
                                                             {profile::Kind::Activation, "#cf3f4a"},
                                                             {profile::Kind::Scratch, "#c58b24"}};
    std::size_t checked = 0;
    for (const auto& [kind, colour] : colours) {
      const auto record = record_of_kind(kind);
      // A profile need not contain every kind, but the count after the loop demands three of the
      // four, so the check cannot pass by skipping nearly everything.
      if (!record) continue;
      const auto& a = profile_.tiles[0].allocations[*record];
      // Zoom carries over from one kind to the next, so each starts again from the fitted view
      // before the same four zoom steps.
      browser().click("#reset");
      // Aims at the middle of the payload, not of the record, since a tail is drawn as padding and
      // could cover the record's middle.
      set_field("address-input", fmt::format("0x{:x}", a.start + (a.payload_end - a.start) / 2));
      browser().click("#address-go");
      for (int i = 0; i < 4; ++i) browser().click("#zoom-in");
      EXPECT_EQ(pixel(LABEL_WIDTH + bars_width() / 2, ROW_HEIGHT / 2), colour) << profile::kind_name(kind);
      ++checked;
    }
    EXPECT_GE(checked, 3u);
    browser().click("#reset");
  }

  // The aperture's bar on tile 0's main row at the fitted scale.
  std::string aperture_pixel() const {
    // The fitted view spreads 0x9C000 bytes over the bars. With bars 1,192 pixels wide that is
    // about 536 bytes per pixel, so 0x54000, the middle of the aperture, lies about 61 pixels
    // after the gutter.
    const double bpp = (0xE8000 - 0x4C000) / bars_width();
    return pixel(LABEL_WIDTH + (0x54000 - 0x4C000) / bpp, ROW_HEIGHT / 2);
  }

  void check_switches_and_reset() const {
    // Earlier checks may have scrolled or zoomed, and aperture_pixel is right only at the fitted
    // scale with tile 0 on top.
    browser().click("#reset");
    EXPECT_EQ(aperture_pixel(), "#6675b5");
    // A text that matches no label dims every bar, the aperture's included.
    set_field("highlight", "NO SUCH LABEL");
    browser().wait_until("document.getElementById('highlight').value === 'NO SUCH LABEL'");
    EXPECT_NE(aperture_pixel(), "#6675b5") << "dimmed";
    set_field("highlight", "APERTURE");  // ignoring case
    EXPECT_EQ(aperture_pixel(), "#6675b5");

    // A click toggles the box, so this switches reuse rows off only because the reset above left
    // them on.
    browser().click("#reuse");
    EXPECT_EQ(eval("document.querySelectorAll('.row-label.reuse').length"), "0");
    const std::size_t tiles = profile_.tiles.size();
    // Without reuse rows each tile has one row, with 5 pixels between neighbours: two tiles need 2
    // * 16 + 5 = 37 pixels. The page makes the inner element at least as high as the visible map,
    // hence the maximum below.
    const double rows_height = static_cast<double>(tiles) * ROW_HEIGHT + static_cast<double>(tiles - 1) * 5;
    EXPECT_EQ(std::stod(eval("Math.max(" + fmt::format("{}", rows_height) +
                             ", document.getElementById('map').clientHeight) - "
                             "parseFloat(document.getElementById('map-inner').style.height)")),
              0.0);

    eval("document.getElementById('row-height').value = '24'");
    // Setting a value from script fires no event, so the page learns of the new row height only
    // through this one.
    eval("document.getElementById('row-height').dispatchEvent(new Event('change'))");
    browser().click("#zoom-in");
    // By now reuse, highlight, row height and zoom all differ from their defaults, so this single
    // reset has to restore each of them.
    browser().click("#reset");
    // The empty item between the last two commas is the cleared highlight field.
    EXPECT_EQ(eval("[document.getElementById('tile-input').value, document.getElementById('address-input').value,"
                   " document.getElementById('row-height').value, document.getElementById('reuse').checked,"
                   " document.getElementById('highlight').value, document.getElementById('map').scrollTop].join(',')"),
              "0,0x4c000,16,true,,0");
    EXPECT_EQ(lines_of("detail-body"), "Hover a region; click to pin.");
    // The aperture is back at its fitted position and no longer dimmed, which shows that the zoom
    // was undone too.
    EXPECT_EQ(aperture_pixel(), "#6675b5");
    if (tiles > 1) {
      EXPECT_NE(eval("document.querySelectorAll('.row-label.reuse').length"), "0");
    }
  }

  // Pins the record twice, once to release it with Escape and once with the "Clear selection"
  // button. The mouse still rests on the record after Escape, so the hint's return also shows that
  // hovering alone does not fill the details.
  void check_pinning(std::size_t tile, std::size_t record) const {
    const auto [x, y] = go_to(tile, record);
    browser().click(x, y);
    EXPECT_EQ(lines_of("detail-body"), joined(details(profile_, tile, record)));
    browser().press_key("Escape");
    EXPECT_EQ(lines_of("detail-body"), "Hover a region; click to pin.");
    browser().click(x, y);
    EXPECT_NE(lines_of("detail-body"), "Hover a region; click to pin.");
    browser().click("#clear");
    EXPECT_EQ(lines_of("detail-body"), "Hover a region; click to pin.");
  }

  // Every test calls this last, so that the problems are read after all input has been sent. The
  // reset makes the screenshot show the starting view whatever ran before.
  void finish(const std::string& screenshot) const {
    browser().click("#reset");
    browser().screenshot(screenshot);
    EXPECT_EQ(browser().problems(), std::vector<std::string>{});
  }

 private:
  // Held by reference, so the profile passed in must outlive the Page.
  const profile::Profile& profile_;
  ScratchDir dir_;
  fs::path path_;
  std::string json_;
};

// The index of the record of `tile` matching `pick`.
template <class Pick>
std::size_t find_record(const profile::Profile& p, std::size_t tile, Pick pick) {
  const auto& records = p.tiles[tile].allocations;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (pick(records[i])) return i;
  }
  // The test goes on with record 0 after this failure, so later mismatches may only follow from
  // it.
  ADD_FAILURE() << "no such record on tile " << tile;
  return 0;
}

TEST(PlaceProfilePage, HandBuiltProfile) {
  const Fixture f = profile_fixture();
  const auto p = profile::collect(f.program, f.addresses, f.layout, f.images);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  Page page(*p, "golden");
  page.check_data_element();
  page.check_texts_and_controls();
  page.check_colours();

  // Every lifetime form, and a reuse row: the aperture after the program.
  const auto shard = [](std::uint32_t id) {
    // Compares the first shard only, so an alias record is found by the first of its ids.
    return [id](const profile::Allocation& a) { return !a.shards.empty() && a.shards[0].index == id; };
  };
  const std::size_t aperture_after = find_record(*p, 0, [](const profile::Allocation& a) {
    return a.start == 0x50000 && a.first == END_STEP;
  });
  // The aperture's bytes must already be taken by an earlier record, or this one would lie in the
  // main row and the hover below would not cover a reuse row.
  ASSERT_GT(lane_of(p->tiles[0], aperture_after), 0u);
  const std::pair<std::size_t, std::size_t> hovered[] = {
      {0, find_record(*p, 0, shard(0))}, {0, find_record(*p, 0, shard(1))}, {0, find_record(*p, 0, shard(2))},
      {0, find_record(*p, 0, shard(6))}, {0, find_record(*p, 0, shard(4))}, {0, aperture_after},
      {1, find_record(*p, 1, shard(11))}};
  std::set<std::string> lifetimes;
  for (const auto& [tile, record] : hovered) {
    const auto expected = details(*p, tile, record);
    EXPECT_EQ(page.hover(tile, record), joined(expected));
    // Collects the lifetime lines just matched against the page, so that the loop below can prove
    // that the chosen records really cover all four forms.
    lifetimes.insert(expected[4]);
  }
  for (const char* form : {"Lifetime: whole program", "Lifetime: host output exchange",
                           "Lifetime: 1 – host output exchange", "Lifetime: 0 – 2 (allocator events, inclusive)"}) {
    EXPECT_TRUE(lifetimes.contains(form)) << form;
  }
  page.check_pinning(0, find_record(*p, 0, shard(2)));
  page.check_switches_and_reset();
  page.finish("placement-profile-golden");
}

TEST(PlaceProfilePage, GemmSmokeAt64Tiles) {
  const Smoke* s = smoke("gemm-smoke", 64);
  ASSERT_NE(s, nullptr);
  const profile::Profile& p = s->profile;
  Page page(p, "gemm-smoke-64");
  page.check_data_element();
  page.check_texts_and_controls();
  page.check_colours();

  // Tile 45 is physical 1410: one record of its main row and one of a reuse row.
  ASSERT_EQ(p.tiles[45].physical, 1410);
  const auto lanes = lanes_of(p.tiles[45]);
  std::vector<std::size_t> picks;
  for (const std::size_t i : lanes[0]) {
    // Skips records without shards, so that the main-row pick is a placed value rather than a
    // reservation.
    if (!p.tiles[45].allocations[i].shards.empty()) {
      picks.push_back(i);
      break;
    }
  }
  if (lanes.size() > 1) picks.push_back(lanes[1].front());
  ASSERT_FALSE(picks.empty());
  for (const std::size_t record : picks) EXPECT_EQ(page.hover(45, record), joined(details(p, 45, record)));
  page.check_pinning(45, picks.front());
  page.check_switches_and_reset();
  page.finish("placement-profile-gemm-smoke-64");
}

TEST(PlaceProfilePage, NamesShowExactlyAsWritten) {
  // Treated as markup, this name would end the script element around the data, add an image and
  // run its error handler, which sets window.pwned. The entity and the quotes would also change if
  // they were decoded or dropped.
  const std::string name = R"(</script><img src=x onerror="window.pwned=1">&amp; "q")";
  const Fixture f = profile_fixture(name);
  ScratchDir dir;
  ASSERT_TRUE(profile::write(dir.path(), f.program, f.addresses, f.layout, f.images).has_value());
  const std::string base = "placement-" + std::to_string(::getpid());
  const std::string json = zur_common::testing::read_text(dir.path() / (base + ".json"));
  // The JSON file escapes only the quotes and keeps the closing tag as it is, so keeping that tag
  // from ending the data element is up to the page.
  EXPECT_NE(json.find(R"(</script><img src=x onerror=\"window.pwned=1\">&amp; \"q\")"), std::string::npos);

  const auto p = profile::collect(f.program, f.addresses, f.layout, f.images);
  ASSERT_TRUE(p.has_value());
  Browser& browser = Browser::shared();
  browser.open(dir.path() / (base + ".html"), 1280, 900);
  browser.wait_for_text("reused placements");
  EXPECT_EQ(browser.evaluate(fmt::format(
                "JSON.stringify(JSON.parse(document.getElementById('profile-data').textContent)) === "
                "JSON.stringify(JSON.parse({}))",
                js_string(json))),
            "true");
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('img').length"), "0");
  // The page has two script elements of its own. Another count would mean that the name had closed
  // or opened one.
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('script').length"), "2");
  EXPECT_EQ(browser.evaluate("typeof window.pwned"), "undefined");

  // Page helpers on the written file's profile, reopened the same way.
  Page page(*p, "escape");
  const std::size_t host = find_record(*p, 0, [](const profile::Allocation& a) {
    return !a.shards.empty() && a.shards[0].index == 1;
  });
  const std::string label = p->labels[p->tiles[0].allocations[host].label];
  // The input's name is the label's first line, so comparing whole labels below covers the name
  // and the newline after it.
  ASSERT_TRUE(label.starts_with(name + "\n"));
  page.hover(0, host);
  EXPECT_EQ(page.eval("document.querySelector('#tooltip .label').textContent"), label);
  const auto [x, y] = page.go_to(0, host);
  browser.click(x, y);
  EXPECT_EQ(page.eval("document.querySelector('#detail-body .label').textContent"), label);
  // Asked again because the tooltip and the details take in the label only after the hover and the
  // click.
  EXPECT_EQ(page.eval("document.querySelectorAll('img').length"), "0");
  EXPECT_EQ(page.eval("typeof window.pwned"), "undefined");
  page.finish("placement-profile-escape");
}

TEST(PlaceProfilePage, GemmSmokeAt1472Tiles) {
  const Smoke* s = smoke("gemm-smoke", 1472);
  ASSERT_NE(s, nullptr);
  Page page(s->profile, "gemm-smoke-1472");
  EXPECT_EQ(page.eval("document.getElementById('summary').textContent.split(' · ')[0]"), "1,472 tiles");
  // Only the rows in view are laid out.
  EXPECT_LT(std::stoi(page.eval("document.querySelectorAll('.row-label').length")), 100);
  // Tile 1000 is far outside the first view, so hovering it also checks that going to a tile lays
  // out its row.
  const std::size_t record = find_record(s->profile, 1000, [](const profile::Allocation& a) { return !a.shards.empty(); });
  EXPECT_EQ(page.hover(1000, record), joined(details(s->profile, 1000, record)));
  page.finish("placement-profile-gemm-smoke-1472");
}

}  // namespace

}  // namespace place_profile_page_test
