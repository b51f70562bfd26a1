/*
 * Turns source lines into a relocatable ELF object in two phases. Each statement is checked on its
 * own and adds words, labels and fixups to the open routine; a fixup notes which word needs an
 * address and what it refers to, so a target may be used before it is defined. When all lines are
 * in, the second phase lays out a text section per routine and one section of native texts,
 * defines the symbols and turns the fixups into relocations. The first error ends the work and is
 * returned as text.
 */
#include "zur-sim/sdk/assembler.hpp"

#include <elf.h>

#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "zur-sim/sdk/native_entry.hpp"
#include "zur-sim/sdk/object_builder.hpp"

namespace zur_sim::sdk {
namespace {

constexpr std::uint32_t kCall = 0x18A00000;
constexpr std::uint32_t kBranchZero = 0x13000000;
// The register number goes into bits 20 to 23 and the immediate into the low 20 bits, so the bare
// constant addresses register 0.
constexpr std::uint32_t kSetzi = 0x19000000;
constexpr std::uint32_t kJump = 0x43000000;
constexpr std::uint32_t kReturn = 0x43A00000;
constexpr std::uint32_t kRelocSetzi = 3;
constexpr std::uint32_t kRelocWord = 4;
constexpr std::uint32_t kRelocCall = 8;

// A relocation to emit: against a symbol, or against the native texts (the
// build descriptor, or the routine's name at `name_offset` among the names).
struct Fixup {
  enum class Target : std::uint8_t { Symbol, Descriptor, Name };
  // An index into the routine's words; it becomes a byte offset, times 4, only when the relocation
  // is emitted.
  std::size_t word;
  std::uint32_t type;
  Target target;
  std::string symbol;
  std::size_t name_offset = 0;
};

// `name` is already in its final form, with the routine's name in front for a local label. `word`
// is the index of the next word to be added, so a label at the very end points just past the code.
struct Label {
  std::string name;
  std::size_t word;
  bool global;
};

struct Routine {
  std::string name;
  std::vector<std::uint32_t> words;
  std::vector<Fixup> fixups;
  std::vector<Label> labels;
};

// Accepts decimal or 0x-prefixed digits and only if the whole token is used: "0x1F" gives 31,
// while "12a", "-1", a bare "0x" and values beyond 64 bits give nullopt.
std::optional<std::uint64_t> number(const std::string& token) {
  std::uint64_t value = 0;
  const char* first = token.data();
  const char* last = token.data() + token.size();
  int base = 10;
  if (token.starts_with("0x") || token.starts_with("0X")) {
    first += 2;
    base = 16;
  }
  if (first == last) return std::nullopt;
  auto [ptr, ec] = std::from_chars(first, last, value, base);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

// A leading digit is refused, so no token is both a number and a symbol. A leading dot passes,
// because targets may name local labels; the statements that define names refuse it themselves.
bool is_symbol(const std::string& token) {
  if (token.empty() || (token[0] >= '0' && token[0] <= '9')) return false;
  for (char c : token) {
    if (c == ' ' || c == '\t' || c == ',' || c == '$' || c == '"') return false;
  }
  return true;
}

class Assembler {
 public:
  std::expected<void, std::string> statement(const SourceLine& line) {
    auto fail = [&](const std::string& what) {
      return std::unexpected(fmt::format("{}:{}: {}", line.file, line.line, what));
    };
    std::string spaced = line.text;
    // Commas count as blanks, so `setzi m1, 5` and `setzi m1 5` give the same tokens.
    for (char& c : spaced) {
      if (c == ',') c = ' ';
    }
    std::istringstream in(spaced);
    std::vector<std::string> tokens;
    for (std::string t; in >> t;) tokens.push_back(t);
    // The line must hold at least one token; there is no check for a blank one here.
    const std::string& op = tokens[0];
    auto operands = [&](std::size_t n) { return tokens.size() == n + 1; };

    if (op == "routine") {
      if (current_) return fail(fmt::format("routine {} inside routine {}", tokens.size() > 1 ? tokens[1] : "", current_->name));
      if (!operands(1) || !is_symbol(tokens[1]) || tokens[1].starts_with('.')) return fail("routine needs one name");
      current_ = Routine{tokens[1], {}, {}, {}};
      // The native-entry header: marker, name address, descriptor address.
      current_->words = {kNativeEntryMarker, 0, 0};
      // Words 1 and 2 stay zero and are filled through relocations, as the addresses are not known
      // yet. The header occupies 12 bytes, so the first statement of a routine lands at word 3.
      current_->fixups.push_back(Fixup{1, kRelocWord, Fixup::Target::Name, {}, text_offset(tokens[1])});
      current_->fixups.push_back(Fixup{2, kRelocWord, Fixup::Target::Descriptor, {}});
      return {};
    }
    if (!current_) return fail(fmt::format("`{}` outside a routine", op));
    Routine& r = *current_;
    if (op == "end") {
      if (!operands(0)) return fail("end takes no operands");
      routines_.push_back(std::move(r));
      // Moving the routine out leaves the optional engaged; only the reset lets the next `routine`
      // statement open.
      current_.reset();
      return {};
    }
    if (op == "label" || op == "global_label") {
      if (!operands(1) || !is_symbol(tokens[1]) || tokens[1].starts_with('.')) return fail(fmt::format("{} needs one name", op));
      // A local label `loop` in routine `f` is stored as `f.loop`, the same name `qualify` makes
      // of the target `.loop`. Routines can therefore reuse local names, while a global label
      // keeps its name as written.
      r.labels.push_back(Label{op == "label" ? r.name + "." + tokens[1] : tokens[1], r.words.size(), op == "global_label"});
      return {};
    }
    if (op == "return") {
      if (!operands(0)) return fail("return takes no operands");
      r.words.push_back(kReturn);
      return {};
    }
    if (op == "call" || op == "branch_zero" || op == "jump") {
      if (!operands(1) || !is_symbol(tokens[1])) return fail(fmt::format("{} needs one target symbol", op));
      const std::string target = qualify(r, tokens[1]);
      if (op == "jump") {
        // The fixup is recorded before the words are pushed, so the current size is the index of
        // the `setzi` word. A jump takes two words, and only this first one, which loads register
        // 0, is relocated.
        r.fixups.push_back(Fixup{r.words.size(), kRelocSetzi, Fixup::Target::Symbol, target});
        r.words.push_back(kSetzi);
        r.words.push_back(kJump);
      } else {
        r.fixups.push_back(Fixup{r.words.size(), kRelocCall, Fixup::Target::Symbol, target});
        r.words.push_back(op == "call" ? kCall : kBranchZero);
      }
      return {};
    }
    if (op == "setzi") {
      if (!operands(2) || tokens[1].size() < 2 || tokens[1][0] != 'm') return fail("setzi needs a register mN and a value");
      auto reg = number(tokens[1].substr(1));
      if (!reg || *reg > 15) return fail(fmt::format("invalid register {}", tokens[1]));
      // For `setzi m3 16` the register gives 0x19300000 and the immediate makes it 0x19300010.
      const std::uint32_t word = kSetzi | static_cast<std::uint32_t>(*reg << 20);
      if (auto v = number(tokens[2])) {
        // The largest immediate is 0xFFFFF; a bigger one would spill into the register bits.
        if (*v >= (1u << 20)) return fail(fmt::format("setzi immediate {} does not fit 20 bits", tokens[2]));
        r.words.push_back(word | static_cast<std::uint32_t>(*v));
        return {};
      }
      if (!is_symbol(tokens[2])) return fail(fmt::format("invalid setzi value {}", tokens[2]));
      r.fixups.push_back(Fixup{r.words.size(), kRelocSetzi, Fixup::Target::Symbol, qualify(r, tokens[2])});
      r.words.push_back(word);
      return {};
    }
    if (op == "word") {
      if (!operands(1)) return fail("word needs one value");
      if (auto v = number(tokens[1])) {
        if (*v > 0xFFFFFFFF) return fail(fmt::format("word {} does not fit 32 bits", tokens[1]));
        r.words.push_back(static_cast<std::uint32_t>(*v));
        return {};
      }
      if (!is_symbol(tokens[1])) return fail(fmt::format("invalid word value {}", tokens[1]));
      r.fixups.push_back(Fixup{r.words.size(), kRelocWord, Fixup::Target::Symbol, qualify(r, tokens[1])});
      r.words.push_back(0);
      return {};
    }
    return fail(fmt::format("unknown statement `{}`", op));
  }

  std::expected<AssembledObject, std::string> finish(const std::string& file_name,
                                                     const std::vector<std::string>& descriptor) {
    // A routine still open was never added to `routines_`, and its code would be missing from the
    // object.
    if (current_) return std::unexpected(fmt::format("routine {} has no end", current_->name));

    ObjectBuilder b;
    // Names of the native texts: the descriptor first, then one name per routine.
    std::vector<std::uint8_t> texts;
    for (const auto& d : descriptor) {
      texts.insert(texts.end(), d.begin(), d.end());
      texts.push_back(0);
    }
    // Each descriptor string ends in a zero and this further one closes the list. For "ab" and "c"
    // that makes 3 + 2 + 1 = 6 bytes, padded to 8.
    texts.push_back(0);
    pad(texts);
    // Taken after the padding, because this is where the first routine name starts and name fixups
    // add it to their offsets.
    const std::size_t descriptor_size = texts.size();
    for (const auto& name : text_names_) {
      texts.insert(texts.end(), name.begin(), name.end());
      texts.push_back(0);
      // Each name is padded separately; `text_offset` has already handed out offsets on that
      // basis, so the two must change together.
      pad(texts);
    }

    std::vector<std::uint16_t> text_sections;
    for (const Routine& r : routines_) {
      std::vector<std::uint8_t> data;
      for (std::uint32_t w : r.words) {
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
      }
      text_sections.push_back(
          b.add_section(make_section(".text." + r.name, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 4, std::move(data))));
    }
    const std::uint16_t native = b.add_section(make_section(kNativeTextSection, SHT_PROGBITS, SHF_ALLOC, 4, texts));

    b.add_symbol(make_symbol(file_name, 0, STB_LOCAL, STT_FILE, SHN_ABS));
    for (std::uint16_t s : text_sections) b.add_symbol(make_symbol("", 0, STB_LOCAL, STT_SECTION, s));
    const std::uint32_t native_symbol = b.add_symbol(make_symbol("", 0, STB_LOCAL, STT_SECTION, native));

    std::map<std::string, std::uint32_t> defined;
    std::set<std::string> seen;
    AssembledObject result;
    // `seen` spans all routines, so a name may be defined once in the whole object. `global` is
    // read before `spec` is moved away, and only names that are not local are reported in
    // `result.defined`.
    auto define = [&](const std::string& name, SymbolSpec spec) -> std::expected<void, std::string> {
      if (!seen.insert(name).second) return std::unexpected(fmt::format("duplicate symbol {}", name));
      const bool global = spec.binding != STB_LOCAL;
      defined[name] = b.add_symbol(std::move(spec));
      if (global) result.defined.push_back(name);
      return {};
    };
    // Local labels of all routines go in before the first global symbol, since ELF wants local
    // symbols ahead of the others in the table.
    for (std::size_t i = 0; i < routines_.size(); ++i) {
      for (const Label& l : routines_[i].labels) {
        if (l.global) continue;
        auto ok = define(l.name, make_symbol(l.name, static_cast<std::uint32_t>(l.word * 4), STB_LOCAL, STT_NOTYPE,
                                             text_sections[i]));
        if (!ok) return std::unexpected(ok.error());
      }
    }
    for (std::size_t i = 0; i < routines_.size(); ++i) {
      const Routine& r = routines_[i];
      // The symbol sits at offset 0, so a routine's address is that of its header and its size
      // includes those three words.
      auto ok = define(r.name, make_symbol(r.name, 0, STB_GLOBAL, STT_FUNC, text_sections[i],
                                           static_cast<std::uint32_t>(r.words.size() * 4)));
      if (!ok) return std::unexpected(ok.error());
      for (const Label& l : r.labels) {
        if (!l.global) continue;
        ok = define(l.name, make_symbol(l.name, static_cast<std::uint32_t>(l.word * 4), STB_GLOBAL, STT_NOTYPE,
                                        text_sections[i]));
        if (!ok) return std::unexpected(ok.error());
      }
    }
    // Relocations wait until every routine has its symbols, so a call to a routine further down
    // finds its definition.
    std::map<std::string, std::uint32_t> undefined;
    for (std::size_t i = 0; i < routines_.size(); ++i) {
      std::vector<RelocationSpec> entries;
      for (const Fixup& f : routines_[i].fixups) {
        std::uint32_t symbol = native_symbol;
        std::int32_t addend = 0;
        if (f.target == Fixup::Target::Name) {
          // Name and descriptor fixups use the section symbol of the native texts, with the place
          // inside the section as addend. With a descriptor of 8 bytes and a first routine called
          // `main`, which takes 8 padded bytes, the second name has addend 16.
          addend = static_cast<std::int32_t>(descriptor_size + f.name_offset);
        } else if (f.target == Fixup::Target::Descriptor) {
          addend = 0;
        } else if (auto d = defined.find(f.symbol); d != defined.end()) {
          // The symbol itself marks the place, so the addend stays 0.
          symbol = d->second;
        } else if (f.symbol.find('.') != std::string::npos && f.symbol.starts_with(routines_[i].name + ".")) {
          // A missing local label cannot be supplied by another object, so it is an error here
          // instead of becoming an undefined symbol.
          return std::unexpected(fmt::format("undefined local label {}", f.symbol));
        } else {
          // Several uses of one outside name share a single undefined symbol; the 0 only holds the
          // place until the symbol is added.
          auto [it, fresh] = undefined.emplace(f.symbol, 0);
          if (fresh) {
            it->second = b.add_symbol(make_symbol(f.symbol, 0, STB_GLOBAL, STT_NOTYPE, SHN_UNDEF));
            result.undefined.push_back(f.symbol);
          }
          symbol = it->second;
        }
        entries.push_back(RelocationSpec{static_cast<std::uint32_t>(f.word * 4), f.type, symbol, addend});
      }
      if (!entries.empty()) b.add_relocations(text_sections[i], RelocationFormat::Rela, std::move(entries));
    }
    result.bytes = b.finish();
    return result;
  }

 private:
  static void pad(std::vector<std::uint8_t>& v) {
    while (v.size() % 4 != 0) v.push_back(0);
  }

  // The offset of a routine's name among the routine names of the native texts.
  std::size_t text_offset(const std::string& name) {
    // The offset counts from the first routine name, not from the start of the section. Each name
    // takes its length plus a zero, rounded up to 4: `main` takes 8 bytes, `abc` takes 4. The call
    // also appends the name, so it must run once per routine.
    std::size_t offset = 0;
    for (const auto& n : text_names_) offset += (n.size() + 1 + 3) / 4 * 4;
    text_names_.push_back(name);
    return offset;
  }

  static std::string qualify(const Routine& r, const std::string& target) {
    return target.starts_with('.') ? r.name + target : target;
  }

  // Engaged between `routine` and `end`; whether a statement is allowed depends on it.
  std::optional<Routine> current_;
  std::vector<Routine> routines_;
  std::vector<std::string> text_names_;
};

}  // namespace

std::expected<AssembledObject, std::string> assemble(const std::vector<SourceLine>& lines, const std::string& file_name,
                                                     const std::vector<std::string>& descriptor) {
  // A new assembler for each call, so no names or routines carry over. `finish` runs only after
  // every line was accepted.
  Assembler a;
  for (const SourceLine& line : lines) {
    auto ok = a.statement(line);
    if (!ok) return std::unexpected(ok.error());
  }
  return a.finish(file_name, descriptor);
}

}  // namespace zur_sim::sdk
