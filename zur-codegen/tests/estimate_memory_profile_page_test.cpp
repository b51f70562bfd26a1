// The planner memory profile page in headless Chromium: its texts, figures,
// chart, controls and live-allocation table checked against what the test
// derives from the JSON file, for the hand-built profiles and real plans.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zur-codegen/tests/memory_profile_fixtures.hpp"
#include "zur-common/testing/browser.hpp"
#include "zur-common/testing/json_value.hpp"
#include "zur-common/testing/scratch.hpp"

namespace estimate_memory_profile_page_test {

namespace {

using namespace memory_profile_test;
using zur_common::testing::JsonValue;
using zur_common::testing::Browser;
using zur_common::testing::read_text;
using zur_common::testing::ScratchDir;
using u64 = std::uint64_t;

// One decimal place, to match the page's own text exactly: 49,152 bytes give "48.0 KiB".
std::string kib(u64 bytes) { return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / 1024.0); }

// Commas go in from the right, so earlier insertions do not move the positions still to come:
// 1234567 becomes 1234,567 and then 1,234,567. The index is signed because it goes below zero for
// short numbers, and stopping at 0 keeps 123 from gaining a leading comma.
std::string thousands(u64 n) {
  std::string digits = std::to_string(n);
  for (std::ptrdiff_t at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
  return digits;
}

// A JavaScript string literal of `text`.
std::string js(const std::string& text) { return JsonValue::string(text).dump(); }

// The page to open, paired with the parsed JSON from which the expected texts are worked out.
struct Written {
  fs::path html;
  JsonValue profile;
};

// The HTML and JSON files share a path apart from the extension. The JSON is read back from disk,
// not taken from the plan in memory, so the page is compared with the file that was really
// written.
Written write_page(const Planned& planned, const std::string& scope, const fs::path& directory) {
  const auto written = write_profile(planned, scope, directory);
  EXPECT_TRUE(written) << written.error().message();
  const fs::path file = json_of(directory, scope);
  return Written{fs::path(file).replace_extension(".html"), JsonValue::parse(read_text(file))};
}

// Entry i belongs to tile i, and each pair holds the standard bytes and then the interleaved
// bytes. A pair of 100 and 20 gives 120 for part 0, 100 for part 1 and 20 for part 2.
std::vector<u64> tile_totals(const JsonValue& step, int part) {
  std::vector<u64> out;
  for (const JsonValue& pair : step["tile_usage"].elements()) {
    const u64 standard = pair[0].as_u64(), interleaved = pair[1].as_u64();
    out.push_back(part == 0 ? standard + interleaved : part == 1 ? standard : interleaved);
  }
  return out;
}

// The first tile with the largest figure of `part` (0 total, 1 standard, 2 interleaved).
std::size_t busiest(const JsonValue& step, int part) {
  // max_element returns the first of equal maxima, so a tie goes to the lowest tile number, and
  // the page has to break ties the same way.
  const std::vector<u64> totals = tile_totals(step, part);
  return static_cast<std::size_t>(std::max_element(totals.begin(), totals.end()) - totals.begin());
}

// The table rows of one step and tile as the page must show them.
std::vector<std::vector<std::string>> expected_rows(const JsonValue& profile, std::size_t step_position, std::size_t tile,
                                                    bool grouping) {
  struct Row {
    std::string key, label, memory_class;
    u64 copies = 0, payload = 0, padding = 0, total = 0;
  };
  const JsonValue& values = profile["timeline"]["values"];
  std::vector<Row> rows;
  // Several values can share one root, and a live root must count once. The value with the most
  // bytes on this tile stands for it. The strict comparison keeps the earliest on a tie, which
  // decides the name shown.
  for (const JsonValue& root : profile["timeline"]["steps"][step_position]["live"].elements()) {
    const JsonValue* chosen = nullptr;
    for (const JsonValue& value : values.elements()) {
      if (value["root"] != root) continue;
      if (chosen == nullptr || value["tile_bytes"][tile].as_u64() > (*chosen)["tile_bytes"][tile].as_u64()) {
        chosen = &value;
      }
    }
    if (chosen == nullptr) continue;
    const u64 bytes = (*chosen)["tile_bytes"][tile].as_u64();
    // A root that takes no bytes on this tile gets no row, even though it is live at the step.
    if (bytes == 0) continue;
    const u64 shard = (*chosen)["tile_shards"][tile].as_u64();
    const u64 copies = (*chosen)["copies"].as_u64();
    std::string memory_class = (*chosen)["class"].as_string();
    // The prefix is dropped by its length of five characters, so the rest of the class name is
    // what the table must show.
    memory_class = memory_class.substr(std::string("Zur21").size());
    const std::string label = (*chosen)[grouping ? "group" : "name"].as_string();
    // Grouped rows merge only within one memory class, so a group present in two classes gives two
    // rows. Ungrouped rows are keyed by root, which keeps allocations with equal names apart.
    const std::string key = grouping ? label + " / " + memory_class : root.dump();
    auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.key == key; });
    if (row == rows.end()) row = rows.insert(rows.end(), Row{key, label, memory_class});
    row->copies += copies;
    row->payload += shard * copies;
    // The tile's bytes cover all copies, so the padding is found per copy and multiplied back.
    // With 200 bytes, 2 copies and a shard of 90, payload is 180, padding is (100 - 90) × 2 = 20
    // and the total is 200.
    row->padding += (bytes / copies - shard) * copies;
    row->total += bytes;
  }
  // Largest total first. The stable sort leaves equal totals in the order in which their roots
  // first appeared in the live list, so the comparison with the page is exact on ties too.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.total > b.total; });
  std::vector<std::vector<std::string>> out;
  for (const Row& r : rows) {
    out.push_back({r.label, r.memory_class, thousands(r.copies), thousands(r.payload), thousands(r.padding),
                   thousands(r.total)});
  }
  return out;
}

std::vector<std::vector<std::string>> shown_rows(Browser& browser) {
  // The first cell is read through its summary element because it also holds the expandable
  // details, whose text would otherwise run into the label. The other cells are plain text.
  const JsonValue shown = JsonValue::parse(browser.evaluate(
      "JSON.stringify(Array.from(document.querySelectorAll('#allocations tbody tr')).map((tr) => "
      "Array.from(tr.cells).map((td, i) => i === 0 ? td.querySelector('summary').textContent : "
      "td.textContent)))"));
  std::vector<std::vector<std::string>> rows;
  for (const JsonValue& row : shown.elements()) {
    std::vector<std::string>& cells = rows.emplace_back();
    for (const JsonValue& cell : row.elements()) cells.push_back(cell.as_string());
  }
  return rows;
}

// On a profile without steps the selector's value may be empty, and stoul throws on an empty
// string, hence the fallback to 0.
std::size_t selected_step(Browser& browser) { return std::stoul(browser.evaluate("document.getElementById('step').value || '0'")); }
std::size_t selected_tile(Browser& browser) { return std::stoul(browser.evaluate("document.getElementById('tile').value")); }

// Clicks the chart at step position `k`.
void click_step(Browser& browser, const JsonValue& profile, std::size_t k) {
  // The rectangle is read at the moment of the click, so a shift in the page layout does not spoil
  // the position.
  const JsonValue box = JsonValue::parse(browser.evaluate(
      "(() => { const r = document.getElementById('chart').getBoundingClientRect(); return [r.left, r.top, r.width, "
      "r.height]; })()"));
  const std::size_t n = profile["timeline"]["steps"].size();
  // Steps are spread evenly from x = 48 to x = 992 in the chart's own 1000-unit width. With five
  // steps, step 2 lies at 48 + 2 × 944 / 4 = 520. A lone step sits at that same midpoint, which
  // also avoids dividing by n - 1 = 0.
  const double x = n <= 1 ? 520.0 : 48.0 + static_cast<double>(k) * (992.0 - 48.0) / static_cast<double>(n - 1);
  // Chart units are scaled to page pixels by the real width over 1000. Half the height is enough,
  // because only the horizontal position selects a step.
  browser.click(box[0].as_double() + x * box[2].as_double() / 1000.0,
                box[1].as_double() + box[3].as_double() / 2);
}

// The field is emptied by script and then typed into, with Enter to commit. The wait looks at the
// step line rather than the field, since the field already holds the number before the page has
// reacted. The space after the number keeps tile 1 from matching "Tile 12".
void set_tile(Browser& browser, std::size_t tile) {
  browser.evaluate("(() => { const t = document.getElementById('tile'); t.value = ''; t.focus(); })()");
  browser.type(std::to_string(tile));
  browser.press_key("Enter");
  browser.wait_until(fmt::format("document.getElementById('stepline').textContent.startsWith('Tile {} ')", tile));
}

// Every check of one page; `screenshot` names its PNG.
void check_page(const Written& w, const std::string& screenshot) {
  const JsonValue& profile = w.profile;
  const JsonValue& steps = profile["timeline"]["steps"];
  const u64 tiles = profile["tile_count"].as_u64();
  const bool fits = profile["fits_budget"].as_bool();
  Browser& browser = Browser::shared();
  browser.open(w.html);
  // The page fills itself in by script, so reading before the tile line has text could find empty
  // elements.
  browser.wait_until("document.getElementById('tileline').textContent.length > 0");

  // Title, heading and context.
  EXPECT_EQ(browser.evaluate("document.title"), "Planner memory profile");
  EXPECT_EQ(browser.evaluate("document.querySelector('h1').textContent"), "Planner memory profile");
  EXPECT_EQ(browser.evaluate("document.getElementById('context').textContent"),
            profile["scope"].as_string() + " · " + std::to_string(tiles) + " tiles");

  // Figures.
  const std::string figures = browser.evaluate("document.getElementById('figures').innerText");
  EXPECT_NE(figures.find("Peak " + kib(profile["effective_peak_bytes"].as_u64()) + " / 573.2 KiB · " +
                         (fits ? "PASS" : "FAIL")),
            std::string::npos)
      << figures;
  u64 old_bound = 0;
  for (const JsonValue& step : steps.elements()) {
    // The old bound is the largest coarse total of any step. The 49,152 bytes of support are added
    // when its text is built below.
    old_bound = std::max(old_bound, step["coarse_usage"]["standard"].as_u64() + step["coarse_usage"]["interleaved"].as_u64());
  }
  for (const std::string& text : {"Old bound " + kib(old_bound + 49152), std::string("Support 48.0 KiB"),
                                  "Exchange estimate " + kib(profile["peak"]["exchange_rows"].as_u64()),
                                  std::string("Interleaved limit 414.9 KiB")}) {
    EXPECT_NE(figures.find(text), std::string::npos) << text << " in " << figures;
  }
  const u64 overflow = profile["standard_contiguous_overflow_bytes"].as_u64();
  // Checked in both directions: the overflow figure has to appear when there is an overflow and
  // stay away when there is none.
  EXPECT_EQ(figures.find("Contiguous overflow") != std::string::npos, overflow != 0) << figures;
  if (overflow != 0) {
    EXPECT_NE(figures.find("Contiguous overflow " + kib(overflow)), std::string::npos);
  }
  EXPECT_EQ(figures.find("FAIL") != std::string::npos, !fits);

  // Legend and chart.
  const std::string legend = browser.evaluate("document.querySelector('.legend').innerText");
  for (const char* text : {"Total + support", "Standard + support", "Interleaved", "Budget"}) {
    EXPECT_NE(legend.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(browser.evaluate("(() => { const s = document.getElementById('chart'); const r = s.getBoundingClientRect();"
                             " return [s.getAttribute('viewBox'), r.width, r.height, s.getAttribute('aria-label')]; })()"),
            "[\"0 0 1000 250\",1000,250,\"Estimated live memory by primitive step\"]");
  // Each of the three lines needs one point per step. An empty points attribute is counted as 0
  // explicitly, because splitting an empty string in JavaScript gives one element, which would
  // break the profile without steps.
  EXPECT_EQ(browser.evaluate("Array.from(document.querySelectorAll('#chart polyline')).map((p) => { const t = "
                             "p.getAttribute('points').trim(); return t === '' ? 0 : t.split(/\\s+/).length; })"),
            fmt::format("[{0},{0},{0}]", steps.size()));
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('#chart text').length"), "5");

  // Opens on the total peak step and its busiest tile.
  const std::size_t opening = profile["total_peak_step"].is_null() ? 0 : profile["total_peak_step"].as_u64();
  // A null peak step, as a profile without steps can have, is expected to show as step 0.
  EXPECT_EQ(selected_step(browser), opening);
  if (!steps.empty()) {
    EXPECT_EQ(selected_tile(browser), busiest(steps[opening], 0));
    EXPECT_EQ(shown_rows(browser), expected_rows(profile, opening, busiest(steps[opening], 0), true));
  } else {
    EXPECT_EQ(selected_tile(browser), 0u);
    EXPECT_EQ(browser.evaluate("document.querySelectorAll('#allocations tbody tr').length"), "0");
  }
  // Taken before the first click, so the image shows the page as it opens.
  browser.screenshot(screenshot);

  if (!steps.empty()) {
    // The peak buttons.
    const struct {
      const char* button;
      const char* key;
      int part;
    } peaks[] = {{"#standard-peak", "standard_peak_step", 1},
                 {"#interleaved-peak", "interleaved_peak_step", 2},
                 {"#total-peak", "total_peak_step", 0}};
    // The order matters: the total peak comes last and brings the page back to the opening step,
    // which the tile checks below assume. Each button must also choose the busiest tile by its own
    // figure, so the interleaved button may land on a different tile from the total one.
    for (const auto& peak : peaks) {
      SCOPED_TRACE(peak.button);
      browser.click(peak.button);
      const std::size_t step = profile[peak.key].as_u64();
      browser.wait_until(fmt::format("document.getElementById('step').value === '{}'", step));
      EXPECT_EQ(selected_tile(browser), busiest(steps[step], peak.part));
    }
    // Another tile, then back to the step's busiest.
    const std::size_t other = (busiest(steps[opening], 0) + 1) % tiles;
    // The neighbouring tile, wrapping to 0 after the last one, differs from the busiest whenever
    // there is more than one tile. This shows that the table follows the field and not just the
    // step.
    set_tile(browser, other);
    EXPECT_EQ(shown_rows(browser), expected_rows(profile, opening, other, true));
    const JsonValue& step = steps[opening];
    // The usage figures are shown separately, but scratch is one figure, the sum of its two parts.
    EXPECT_EQ(browser.evaluate("document.getElementById('tileline').textContent"),
              "Standard " + kib(step["tile_usage"][other][0].as_u64()) + " · Interleaved " +
                  kib(step["tile_usage"][other][1].as_u64()) + " · Scratch " +
                  kib(step["tile_scratch"][other][0].as_u64() + step["tile_scratch"][other][1].as_u64()));
    browser.click("#step-peak-tile");
    browser.wait_until(fmt::format("document.getElementById('tile').value === '{}'", busiest(steps[opening], 0)));

    // A click on the chart selects the nearest step.
    for (std::size_t k : {std::size_t{0}, steps.size() - 1, steps.size() / 2}) {
      // The first, last and middle positions cover both ends of the scale and its inside. They
      // would expose a wrong margin or an error of one in the spacing.
      click_step(browser, profile, k);
      browser.wait_until(fmt::format("document.getElementById('step').value === '{}'", k));
      const std::string source = steps[k]["source"].is_null() ? "none" : steps[k]["source"].dump();
      // The tile is read from the page here, so this part checks that the line and the table agree
      // with the selected tile, not which tile a chart click selects.
      EXPECT_EQ(browser.evaluate("document.getElementById('stepline').textContent"),
                fmt::format("Tile {} · Step {} · Source {} · ×{} · {}", selected_tile(browser), k, source,
                            steps[k]["execution_count"].as_u64(), steps[k]["operation"].as_string()));
      EXPECT_EQ(shown_rows(browser), expected_rows(profile, k, selected_tile(browser), true));
    }

    // Filtering and grouping.
    const std::size_t shown_step = selected_step(browser), shown_tile = selected_tile(browser);
    const auto grouped = expected_rows(profile, shown_step, shown_tile, true);
    if (!grouped.empty()) {
      // The label of the smallest row is typed in upper case, so the filter must ignore case.
      // Taking it from the expected rows guarantees at least one match.
      std::string upper = grouped.back()[0];
      std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
      browser.click("#filter");
      browser.type(upper);
      browser.wait_until("document.getElementById('filter').value.length > 0");
      std::vector<std::vector<std::string>> matching;
      for (const auto& row : grouped) {
        std::string label = row[0], cls = row[1];
        std::transform(label.begin(), label.end(), label.begin(), ::toupper);
        std::transform(cls.begin(), cls.end(), cls.begin(), ::toupper);
        // A row stays if either its label or its memory class contains the text. The kept rows
        // retain their order and figures, so the filter hides rows without regrouping them.
        if (label.find(upper) != std::string::npos || cls.find(upper) != std::string::npos) matching.push_back(row);
      }
      EXPECT_EQ(shown_rows(browser), matching);
      // Selecting the text and pressing Backspace clears the field as a user would and so raises
      // the input event. Assigning an empty value from script would raise none, and the table
      // would not refresh.
      browser.evaluate("document.getElementById('filter').select()");
      browser.press_key("Backspace");
      browser.wait_until("document.getElementById('filter').value === ''");
      EXPECT_EQ(shown_rows(browser), grouped);
    }
    // Grouping is turned off and then on again, with a wait each time so that the table is not
    // read before the checkbox has changed.
    browser.click("#group");
    browser.wait_until("!document.getElementById('group').checked");
    EXPECT_EQ(shown_rows(browser), expected_rows(profile, shown_step, shown_tile, false));
    browser.click("#group");
    browser.wait_until("document.getElementById('group').checked");
  }
  // Checked last, so that it covers everything done to the page above, not only its loading.
  EXPECT_TRUE(browser.problems().empty());
}

TEST(MemoryProfilePage, HandBuiltProfiles) {
  ScratchDir dir;
  check_page(write_page(two_tile_baseline(), "baseline", dir.path()), "planner-profile-golden");
  check_page(write_page(without_steps(), "no-steps", dir.path()), "planner-profile-no-steps");
  const Written large = write_page(large_allocation(), "large", dir.path());
  // Confirms that this fixture really overflows, so the branch of check_page that looks for the
  // overflow figure is exercised.
  EXPECT_EQ(large.profile["standard_contiguous_overflow_bytes"], 75120);
  check_page(large, "planner-profile-500000-bytes");
}

TEST(MemoryProfilePage, SmokePlansAt64Tiles) {
  ScratchDir dir;
  // These profiles come from planned graphs instead of hand-built ones. The same checks apply
  // unchanged because check_page derives its expectations from the written JSON.
  check_page(write_page(planned_smoke(baseline_smoke::gemm_smoke(64)), "gemm-smoke", dir.path()),
             "planner-profile-gemm-smoke");
  check_page(write_page(planned_smoke(baseline_smoke::mlp_smoke(64)), "mlp-smoke", dir.path()),
             "planner-profile-mlp-smoke");
}

TEST(MemoryProfilePage, NamesShowExactlyAsWritten) {
  // Each part of the name breaks a different careless step: the closing tag would end the embedded
  // data early, the image would run its handler if inserted as markup, the entity would turn into
  // a bare ampersand, and the quotes would end an attribute or a string.
  const std::string name = "</script><img src=x onerror=\"window.pwned=1\">&amp; \"q\"";
  Planned p = two_tile_baseline();
  p.graph.inputs[0].name = name;
  ScratchDir dir;
  const Written w = write_page(p, "escape", dir.path());
  const std::string json_text = read_text(fs::path(w.html).replace_extension(".json"));
  // The JSON file keeps the name's tags as they are. Any escaping belongs to the HTML page alone.
  EXPECT_NE(json_text.find("</script><img src=x"), std::string::npos);

  Browser& browser = Browser::shared();
  browser.open(w.html);
  // Parsing and serialising again removes whatever escaping the page used. The result must equal
  // the file character for character, so this also relies on the file being written in the compact
  // form that JSON.stringify produces.
  browser.wait_until("document.getElementById('tileline').textContent.length > 0");
  // The data element holds the JSON file's document.
  EXPECT_EQ(browser.evaluate("JSON.stringify(JSON.parse(document.getElementById('data').textContent))"), json_text);
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('script').length"), "2");
  // "x" is live at step 0: the chart takes us there.
  click_step(browser, w.profile, 0);
  browser.wait_until("document.getElementById('step').value === '0'");
  // Grouped rows show group names, so grouping is switched off to bring the value's own name into
  // the table.
  browser.click("#group");
  browser.wait_until("!document.getElementById('group').checked");
  EXPECT_EQ(browser.evaluate("Array.from(document.querySelectorAll('#allocations summary')).some((s) => s.textContent === " +
                             js(name) + ")"),
            "true");
  // The details are opened before the checks below, so that the text inside them has been shown as
  // well.
  browser.click("#allocations summary");
  browser.wait_until("document.querySelector('#allocations details').open");
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('img').length"), "0");
  // If the name had become an element, its image would fail to load and the handler would set this
  // variable. Together with the count of zero images, this shows that the name stayed plain text.
  EXPECT_EQ(browser.evaluate("typeof window.pwned"), "undefined");
  browser.screenshot("planner-profile-escaping");
  EXPECT_TRUE(browser.problems().empty());
}

}  // namespace

}  // namespace estimate_memory_profile_page_test
