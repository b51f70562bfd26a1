/*
 * Decodes one tile's emitted code word by word and collects a text for each problem, going on
 * after a finding so that one run can report several. code_words rebuilds the words from bytes,
 * and layout_rows turns a placed layout into the rows and call targets that check_generated_code
 * compares against. The check marks the inline data first, because the instruction walk, the
 * target tests and the search for the final jump all need to know which words are instructions.
 * The decoders use fixed masks, so a new template in the back end needs a new mask or fixed word
 * here.
 */
#include "zur-codegen/tests/emit_code_checker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "zur-codegen/emit/generated_program.hpp"
#include "zur-codegen/tile/exchange_row_layout.hpp"
#include "zur-codegen/tile/placed_exchange_row.hpp"

namespace emit_checker {

// The division drops up to three leftover bytes; check_generated_code reports such a size
// separately.
Words code_words(const zur_codegen::emit::GeneratedProgram& generated) {
  Words words(generated.code.size() / 4);
  for (std::size_t k = 0; k < words.size(); ++k) {
    for (std::size_t b = 0; b < 4; ++b) words[k] |= std::uint32_t{generated.code[4 * k + b]} << (8 * b);
  }
  return words;
}

// The map gives the ascending order, and emplace keeps the first entry for an address, so a row
// shared by several phases appears once.
LayoutRows layout_rows(const zur_codegen::tile::ExchangeRowLayout& layout) {
  std::map<std::uint32_t, Words> by_address;
  LayoutRows rows;
  for (const auto& [phase, placed] : layout.placed) {
    by_address.emplace(placed.address, placed.words);
    // Setup lists and patch tables stay out of this set, because they are data and no valid target
    // of a call.
    rows.callable.insert(placed.address);
    if (placed.setup) {
      by_address.emplace(placed.setup->offsets_address, placed.setup->offsets);
      by_address.emplace(placed.setup->values_address, placed.setup->values);
    }
    for (const zur_codegen::tile::ExchangePatch& patch : placed.patches) {
      if (const auto* table = std::get_if<zur_codegen::tile::ExchangePatch::Table>(&patch.value)) {
        by_address.emplace(table->address, table->values);
      }
    }
  }
  for (auto& [address, words] : by_address) rows.placed.push_back(zur_codegen::tile::PlacedExchangeRow{words, address});
  return rows;
}

namespace detail {
namespace {

// Runtime routines called in the register-9 form; the barrier alone uses
// register 7.
const std::set<std::string> kField9Routines{"tarnwick_static_patch_row", "static_patch_repeat_tables",
                                            "static_patch_repeat_arithmetic", "tarnwick_static_repeat_call",
                                            "tarnwick_static_host_run"};

std::optional<std::uint32_t> symbol(const std::map<std::string, std::uint32_t>& symbols, const char* name) {
  const auto it = symbols.find(name);
  return it == symbols.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
}

// The register sits in bits 20 to 23 above a 20-bit immediate: 0x19400003 loads 3 into r4.
bool is_setzi(std::uint32_t w) { return (w >> 24) == 0x19; }
std::uint32_t setzi_register(std::uint32_t w) { return (w >> 20) & 0xF; }
// The mask leaves both register fields open, so they are compared with each other: the shift must
// work in place.
bool is_shift(std::uint32_t w) {
  return (w & 0xFF00FFFF) == 0x4200A00C && ((w >> 16) & 0xF) == ((w >> 20) & 0xF);
}
bool is_add(std::uint32_t w) { return (w >> 24) == 0x22; }

// The value a setzi sequence ending at word `end - 1` loads into register
// 0, if the words there are one.
std::optional<std::uint32_t> register0_load_before(const Words& words, std::size_t end) {
  // Long form for values above 20 bits: setzi 0x100, shift by 12, add 0xC gives 0x10000C. The add
  // may carry 12 bits at most.
  if (end >= 3 && is_setzi(words[end - 3]) && setzi_register(words[end - 3]) == 0 && words[end - 2] == 0x4200A00C &&
      (words[end - 1] & 0xFFFFF000) == 0x22000000) {
    return ((words[end - 3] & 0xFFFFF) << 12) + (words[end - 1] & 0xFFF);
  }
  if (end >= 1 && is_setzi(words[end - 1]) && setzi_register(words[end - 1]) == 0) return words[end - 1] & 0xFFFFF;
  return std::nullopt;
}

}  // namespace
}  // namespace detail

std::vector<std::string> check_generated_code(const zur_codegen::emit::GeneratedProgram& generated,
                                              std::uint32_t code_base,
                                              const std::map<std::string, std::uint32_t>& symbols,
                                              const LayoutRows& layout) {
  using namespace detail;
  std::vector<std::string> problems;
  if (generated.code.size() % 4 != 0) problems.push_back("code is not whole words");
  const Words words = code_words(generated);
  const std::size_t n = words.size();

  // Which words are inline data, and where the instructions end.
  std::vector<bool> data(n, false);
  std::uint32_t previous_end = 0;
  for (const auto& range : generated.inline_data) {
    // Touching ranges are allowed, empty ones are not. A rejected range leaves its words unmarked,
    // so the walk below judges them as instructions.
    if (range.begin < previous_end || range.begin >= range.end || range.end > n) {
      problems.push_back(fmt::format("inline range [{}, {}) is out of order or outside the code", range.begin,
                                     range.end));
      continue;
    }
    previous_end = range.end;
    for (std::uint32_t k = range.begin; k < range.end; ++k) data[k] = true;
  }
  // Trailing data is cut off here, so code_end is one past the last instruction, or 0 if there is
  // none.
  std::size_t code_end = n;
  while (code_end > 0 && data[code_end - 1]) --code_end;

  // If two symbols share an address, the alphabetically first name stays and decides the expected
  // call form.
  std::map<std::uint32_t, std::string> names;
  for (const auto& [name, address] : symbols) names.emplace(address, name);
  const auto complete = symbol(symbols, "tarnwick_static_complete");
  const auto copy_u16 = symbol(symbols, "static_copy_u16");
  if (!complete) problems.push_back("no completion routine among the symbols");

  const auto is_instruction_address = [&](std::uint32_t target) {
    // Testing against code_base first keeps the unsigned subtraction from wrapping.
    if (target < code_base || (target - code_base) % 4 != 0) return false;
    const std::uint32_t index = (target - code_base) / 4;
    return index < code_end && !data[index];
  };
  const auto lands = [&](std::uint32_t target) { return is_instruction_address(target) || target == complete; };

  for (std::size_t k = 0; k < code_end; ++k) {
    // A run of data is judged once, at its first word; ranges that touch count as one run.
    if (data[k]) {
      // Copy pairs directly after their call, counted by the r4 load.
      if (k == 0 || data[k - 1]) continue;
      const std::uint32_t call = words[k - 1];
      std::size_t end = k;
      while (end < n && data[end]) ++end;
      const bool after_copy_call = (call & 0xFFF80000) == 0x18A00000 && copy_u16 && ((call & 0x7FFFF) << 2) == *copy_u16;
      // The count is in pairs, so r4 = 3 must be followed by exactly six data words.
      const bool counted = k >= 2 && is_setzi(words[k - 2]) && setzi_register(words[k - 2]) == 4 &&
                           2 * (words[k - 2] & 0xFFFFF) == end - k;
      if (!after_copy_call || !counted) {
        problems.push_back(fmt::format("inline data at word {} does not follow a counted halfword copy call", k));
      }
      continue;
    }
    const std::uint32_t w = words[k];
    const auto bad = [&](const std::string& what) { problems.push_back(fmt::format("word {} 0x{:08x}: {}", k, w, what)); };
    // Besides setzi and shift, this accepts a load of any register from a stack slot and a store
    // of r0 to one; the low 12 bits are the slot.
    if (is_setzi(w) || is_shift(w) || (w & 0xFFF0F000) == 0x01B0F000 || (w & 0xFFFFF000) == 0x4FB0F000) continue;
    if (is_add(w)) {
      const std::uint32_t r = (w >> 20) & 0xF;
      const std::uint32_t immediate = w & 0xFFFF;
      if (((w >> 16) & 0xF) != r) {
        bad("add with different registers");
      } else if (r == 11) {
        // Stack frames: 8-byte multiples, reserved as a negative immediate.
        const std::uint32_t bytes = immediate >= 0x8000 ? 0x10000 - immediate : immediate;
        // The negative immediate is undone first: 0x22BBFFF8 reserves 0x10000 - 0xFFF8 = 8 bytes,
        // and 0x22BB0010 releases 16.
        if (bytes == 0 || bytes % 8 != 0) bad("stack adjustment is not a whole frame");
      } else if (immediate > 0x7FFF && immediate != 0xFFFF) {
        // 0xFFFF is let through as the minus one that steps a loop countdown; larger positive
        // steps must be split into several adds.
        bad("add immediate out of range");
      }
      continue;
    }
    if ((w >> 24) == 0x18) {
      const std::uint32_t field = (w >> 20) & 0xF;
      const std::uint32_t bit19 = (w >> 19) & 1;
      // Calls hold an absolute word address in 19 bits: 0x18A13080 reaches 0x13080 * 4 = 0x4C200.
      const std::uint32_t target = (w & 0x7FFFF) << 2;
      const auto name = names.find(target);
      if (bit19 != 0 || (field != 10 && field != 9 && field != 7)) {
        bad("no call form");
      } else if (field == 10 && name == names.end() && !layout.callable.contains(target)) {
        bad(fmt::format("call of 0x{:x}, neither a symbol nor a row of the tile", target));
      } else if (field == 10 && name != names.end() &&
                 (kField9Routines.contains(name->second) || name->second == "tarnwick_static_worker_barrier" ||
                  name->second == "tarnwick_static_complete")) {
        bad(fmt::format("register-10 call of {}, a routine of another form", name->second));
      } else if (field == 9 && (name == names.end() || !kField9Routines.contains(name->second))) {
        bad(fmt::format("register-9 call of 0x{:x}, no routine of that form", target));
      } else if (field == 7 && (name == names.end() || name->second != "tarnwick_static_worker_barrier")) {
        bad(fmt::format("register-7 call of 0x{:x}, not the worker barrier", target));
      }
      continue;
    }
    // The mask leaves bit 21 open, so the tested register is r0, the loop countdown, or r2, the
    // first-iteration flag.
    if ((w & 0xFFD80000) == 0x13000000) {
      const std::uint32_t target = (w & 0x7FFFF) << 2;
      if (!lands(target)) bad(fmt::format("brz to 0x{:x}, not an instruction of the code", target));
      continue;
    }
    if (w == 0x43000000) {
      // The jump goes through r0, so its target is known only if the load stands directly before
      // it.
      const auto target = register0_load_before(words, k);
      if (!target) {
        bad("jump without a load of its target");
      } else if (!lands(*target)) {
        bad(fmt::format("jump to 0x{:x}, not an instruction of the code", *target));
      }
      continue;
    }
    // These words are compared whole, so a variant with another register or operand is reported.
    static const std::set<std::uint32_t> kFixedWords{0x438080A0, 0x438080A1, 0x438080A3, 0x438080A4, 0x438080A6,
                                                     0x438080A7, 0x43F080A7, 0x40C00000, 0x41800001, 0x41800003,
                                                     0x41801000, 0x41801001, 0x43A00000};
    if (!kFixedWords.contains(w)) bad("no instruction of the back end");
  }
  // The test for an empty code comes first, since code_end - 1 would wrap at 0.
  if (code_end == 0 || words[code_end - 1] != 0x43000000 ||
      register0_load_before(words, code_end - 1) != complete) {
    problems.push_back("the code does not end with a jump to the completion routine");
  }
  // Data blocks lie after the last instruction and are addressed by a setzi.
  for (const auto& range : generated.inline_data) {
    // Earlier ranges were judged as copy pairs in the walk, and a range past the end has been
    // reported already.
    if (range.begin < code_end || range.end > n) continue;
    // A block at word 35 of code based at 0x5C000 lies at 0x5C08C, so the word looked for is
    // 0x1925C08C.
    const std::uint32_t address = code_base + 4 * range.begin;
    const bool loaded = std::ranges::any_of(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(code_end),
                                            [&](std::uint32_t w) { return w == (0x19200000u | address); });
    if (!loaded) problems.push_back(fmt::format("data block at 0x{:x} is never loaded into r2", address));
  }
  // The order counts as well, and layout_rows supplies ascending addresses.
  if (generated.rows != layout.placed) problems.push_back("reported rows differ from the layout's placed rows");
  return problems;
}

}  // namespace emit_checker
