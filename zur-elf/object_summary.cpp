/*
 * Turns the bytes of one compiled object into a summary of its names and relocation types. The raw
 * header bytes are checked first, so that a file of another format or machine gets a plain message
 * before the full parse. The parsed object is then walked for symbols, relocations and section
 * names, and a read error in the symbols or relocations ends the inspection without a summary.
 */
#include "zur-elf/object_summary.hpp"

#include <elf.h>

#include <algorithm>

#include <fmt/format.h>

#include "zur-elf/elf_object.hpp"

namespace zur_elf {

std::expected<ObjectSummary, ElfError> inspect_object(std::span<const std::uint8_t> bytes) {
  // Twenty bytes reach just past the machine field at bytes 18 and 19, so the reads here and below
  // stay in range.
  if (bytes.size() < 20 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F' ||
      bytes[EI_CLASS] != ELFCLASS32 || bytes[EI_DATA] != ELFDATA2LSB) {
    return std::unexpected(ElfError::link("kernel object is not little-endian ELF32"));
  }
  // Low byte first: bytes 0x34 0x12 give 0x1234.
  const unsigned machine = bytes[18] | (static_cast<unsigned>(bytes[19]) << 8);
  if (machine != kZurMachine) return std::unexpected(ElfError::link(fmt::format("ELF machine 0x{:x} is not ZUR", machine)));

  auto object = ElfObject::parse(bytes);
  if (!object) return std::unexpected(ElfError::object(object.error().message));

  ObjectSummary summary;
  summary.architecture = "ZUR";
  auto symbols = object->symbols();
  if (!symbols) return std::unexpected(ElfError::object(symbols.error().message));
  for (const ElfSymbol& s : *symbols) {
    // STT_FILE symbols carry a source file's name, not something another object could link to.
    if (!s.name || s.name->empty() || s.type == STT_FILE) continue;
    if (is_undefined(s)) {
      summary.undefined_symbols.push_back(*s.name);
    } else if (is_definition(s)) {
      summary.defined_symbols.push_back(*s.name);
    }
  }
  std::stable_sort(summary.defined_symbols.begin(), summary.defined_symbols.end());
  std::stable_sort(summary.undefined_symbols.begin(), summary.undefined_symbols.end());

  for (const ElfSection& s : object->sections()) {
    auto relocations = object->relocations(s.index);
    if (!relocations) return std::unexpected(ElfError::object(relocations.error().message));
    for (const ElfRelocation& r : *relocations) summary.relocation_types.push_back(r.type);
  }
  // std::unique drops only neighbouring repeats, so the sort has to come first: 5, 2, 5 becomes 2,
  // 5, 5 and then 2, 5.
  std::sort(summary.relocation_types.begin(), summary.relocation_types.end());
  summary.relocation_types.erase(std::unique(summary.relocation_types.begin(), summary.relocation_types.end()),
                                 summary.relocation_types.end());

  // Sections without a readable name are left out, so a position in this list need not equal the
  // section index.
  for (const ElfSection& s : object->sections()) {
    if (s.name) summary.sections.push_back(*s.name);
  }
  return summary;
}

void write_debug(zur_common::DebugWriter& w, const ObjectSummary& s) {
  w.record("ObjectSummary")
      .field("architecture", s.architecture)
      .field("sections", s.sections)
      .field("defined_symbols", s.defined_symbols)
      .field("undefined_symbols", s.undefined_symbols)
      .field("relocation_types", s.relocation_types)
      .finish();
}

}  // namespace zur_elf
