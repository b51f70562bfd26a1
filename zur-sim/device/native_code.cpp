/*
 * Compares the words of a natively run routine in tile memory with a template of CodeWord entries,
 * and does the same for the routines it reaches. The walk is depth first: check goes through one
 * body in order, and follow resolves a call or entry word to another routine and re-enters check.
 * The first difference ends the walk and is returned as a CodeFault; an empty result means that
 * everything matched. Tile memory is only read.
 */
#include "zur-sim/device/native_code.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zur-sim/device/instruction.hpp"
#include "zur-sim/device/tile_execution.hpp"

namespace zur_sim::device {
namespace {

using zur_driver::TileException;

constexpr std::uint32_t kSetziWord = 0x19000000;
// The register field is 10, so a call that links through another register does not match.
constexpr std::uint32_t kCallWord = 0x18A00000;
constexpr std::uint32_t kBranchZeroWord = 0x13000000;
constexpr std::uint32_t kJumpWord = 0x43000000;
// Keeps the opcode byte and the register in bits 20-23, leaving out the 20-bit immediate.
constexpr std::uint32_t kOpcodeAndRegister = 0xFFF00000;
// The terminating zero must lie within this limit, so a name has at most 255 characters.
constexpr std::uint32_t kMaxNameBytes = 256;
// Calls nest no deeper in any code the stand-in compiler emits; a deeper chain
// is a loop of patched calls.
constexpr int kMaxCallDepth = 8;

// What executing `word`, which is not the routine's, raises: a control
// transfer out of executable memory is an invalid program counter; any other
// word, decodable or not, is not an instruction the routine holds, and the
// native run that stands for the routine cannot execute it.
TileException exception_of(std::uint32_t word) {
  const Instruction i = decode(word);
  // Only these two families carry their target in the word itself, already scaled to bytes by
  // decode. A branch through a register is therefore reported as an invalid instruction.
  if ((i.family == Family::Call || i.family == Family::BranchZero) &&
      (i.value >= kTargetLimit || !executable_address(i.value))) {
    return TileException::InvalidProgramCounter;
  }
  return TileException::InvalidInstruction;
}

std::string expected_text(const CodeWord& expected, std::uint32_t entry) {
  switch (expected.kind) {
    case CodeWord::Kind::Exact: return fmt::format("0x{:08x}", expected.value);
    case CodeWord::Kind::Setzi: return fmt::format("a setzi into m{}", expected.value);
    // Label words are rebuilt just as in matches, so the two must change together. With entry
    // 0x50000 and offset 0x20 the setzi is 0x19050020 and the branch, which stores a word address,
    // is 0x13014008.
    case CodeWord::Kind::LabelSetzi: return fmt::format("0x{:08x}", kSetziWord | (entry + expected.value));
    case CodeWord::Kind::LabelBranch: return fmt::format("0x{:08x}", kBranchZeroWord | ((entry + expected.value) >> 2));
    case CodeWord::Kind::Call: return fmt::format("a call of {}", expected.callee);
    case CodeWord::Kind::Data:
    // Both kinds match every word, so check never asks for their text after a mismatch.
    case CodeWord::Kind::Entry: break;
  }
  return "a data word";
}

bool matches(const CodeWord& expected, std::uint32_t word, std::uint32_t entry) {
  switch (expected.kind) {
    case CodeWord::Kind::Exact: return word == expected.value;
    // Only the opcode and register count here; the immediate may be anything.
    case CodeWord::Kind::Setzi: return (word & kOpcodeAndRegister) == (kSetziWord | (expected.value << 20));
    case CodeWord::Kind::Data:
    case CodeWord::Kind::Entry: return true;
    // The sum has to fit in 20 bits, or the OR would spill into the register field.
    case CodeWord::Kind::LabelSetzi: return word == (kSetziWord | (entry + expected.value));
    case CodeWord::Kind::LabelBranch: return word == (kBranchZeroWord | ((entry + expected.value) >> 2));
    // The target is left open here; follow judges it by the name of the routine found there.
    case CodeWord::Kind::Call: return (word & kOpcodeAndRegister) == kCallWord;
  }
  return false;
}

struct Checker {
  const TileMemory& memory;
  BodyOf body_of;

  CodeFault fault(std::uint32_t address, std::uint32_t word, std::string reason) const {
    return CodeFault{address, exception_of(word), std::move(reason)};
  }

  // The entry a call or entry word reaches, with its body, or the fault of the word.
  std::optional<CodeFault> follow(std::uint32_t address, std::uint32_t word, std::uint32_t target,
                                  std::string_view owner, const CodeWord& expected, int depth) const {
    auto marker = memory.load32(target);
    // The name is looked up only behind a marker; an unreadable target has no marker and ends in
    // the same fault as a foreign one.
    auto name = marker == kNativeEntryMarker ? native_name_at(memory, target) : std::nullopt;
    // An entry word may reach a routine of any name that body_of knows, while a call must reach
    // the named callee.
    const bool named = name && (expected.kind == CodeWord::Kind::Entry || *name == expected.callee);
    auto body = named ? body_of(memory, target, *name) : std::nullopt;
    if (!body) {
      const std::string wanted = expected.kind == CodeWord::Kind::Call ? expected.callee : "a routine of ours";
      // The fault is placed at the word that led here, not at its target.
      return fault(address, word,
                   fmt::format("{} word 0x{:08x} at 0x{:x} reaches 0x{:x}, not {}", owner, word, address, target, wanted));
    }
    // Bounds the recursion when calls form a loop. The outermost body is depth 0, so bodies down
    // to depth 8 are checked and a call or entry word in one at depth 8 faults.
    if (depth >= kMaxCallDepth) return fault(address, word, fmt::format("{} calls too deep at 0x{:x}", owner, address));
    return check(target, *name, *body, depth + 1);
  }

  std::optional<CodeFault> check(std::uint32_t entry, std::string_view name, std::span<const CodeWord> code,
                                 int depth) const {
    for (std::size_t k = 0; k < code.size(); ++k) {
      const std::uint32_t address = entry + kNativeBody + 4 * static_cast<std::uint32_t>(k);
      auto word = memory.load32(address);
      if (!word) {
        // There is no word to classify, so the exception is set directly instead of through
        // exception_of.
        return CodeFault{address, TileException::InvalidProgramCounter,
                         fmt::format("{} runs out of tile memory at 0x{:x}", name, address)};
      }
      const CodeWord& expected = code[k];
      if (!matches(expected, *word, entry)) {
        return fault(address, *word,
                     fmt::format("{} holds 0x{:08x} at 0x{:x} where its code has {}", name, *word, address,
                                 expected_text(expected, entry)));
      }
      std::optional<CodeFault> found;
      // A call encodes its target, whereas an entry word is itself the address. Following comes
      // after matches, so decode is sure to see a call here.
      if (expected.kind == CodeWord::Kind::Call) found = follow(address, *word, decode(*word).value, name, expected, depth);
      if (expected.kind == CodeWord::Kind::Entry) found = follow(address, *word, *word, name, expected, depth);
      if (found) return found;
    }
    return std::nullopt;
  }
};

}  // namespace

namespace code {
CodeWord exact(std::uint32_t word) { return CodeWord{CodeWord::Kind::Exact, word}; }
CodeWord return_word() { return exact(kReturnWord); }
CodeWord setzi(std::uint8_t reg) { return CodeWord{CodeWord::Kind::Setzi, reg}; }
CodeWord data() { return CodeWord{CodeWord::Kind::Data}; }
CodeWord entry() { return CodeWord{CodeWord::Kind::Entry}; }
// Label offsets count from the routine's entry, where the marker is, not from the first body word.
CodeWord label_setzi(std::uint32_t offset) { return CodeWord{CodeWord::Kind::LabelSetzi, offset}; }
CodeWord label_branch(std::uint32_t offset) { return CodeWord{CodeWord::Kind::LabelBranch, offset}; }
CodeWord call(std::string callee) { return CodeWord{CodeWord::Kind::Call, 0, std::move(callee)}; }
// Both words go through register 0, and the setzi immediate stays unchecked, so the jump may lead
// anywhere; jump_to_label pins the target instead.
std::vector<CodeWord> jump() { return {setzi(0), exact(kJumpWord)}; }
std::vector<CodeWord> jump_to_label(std::uint32_t offset) { return {label_setzi(offset), exact(kJumpWord)}; }
}  // namespace code

std::optional<CodeFault> check_native_code(const TileMemory& memory, std::uint32_t entry, std::string_view name,
                                           std::span<const CodeWord> code, BodyOf body_of) {
  // Checking starts at the body: the outermost routine's marker and name are not read, unlike
  // those of the routines it reaches.
  return Checker{memory, body_of}.check(entry, name, code, 0);
}

// The word after the marker holds the address of a zero-terminated name. The marker itself is not
// tested here, so callers do that first, as follow does. The result refers to the bytes that
// memory.view exposes and is not a copy.
std::optional<std::string_view> native_name_at(const TileMemory& memory, std::uint32_t entry) {
  auto address = memory.load32(entry + 4);
  if (!address || !TileMemory::contains(*address, 1)) return std::nullopt;
  // Clipped at the end of tile memory: a name starting 16 bytes before kEnd must have its zero
  // within those 16. The contains test above keeps the subtraction from wrapping.
  const std::uint32_t available = std::min(kMaxNameBytes, TileMemory::kEnd - *address);
  auto bytes = memory.view(*address, available);
  auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  if (end == bytes.end()) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(end - bytes.begin()));
}

}  // namespace zur_sim::device
