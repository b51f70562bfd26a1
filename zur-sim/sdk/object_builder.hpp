// Writes little-endian ELF32 files from a plain description of their sections,
// symbols, relocations and load segments. The stand-in compiler and the
// bootloader use it, and tests use it to craft objects with unusual features
// (compressed sections, compact relocations, foreign machines).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zur_sim::sdk {

inline constexpr std::uint16_t kZurMachine = 248;

struct SectionSpec {
  std::string name;
  std::uint32_t type = 1;  // SHT_PROGBITS
  std::uint32_t flags = 0;
  std::uint32_t alignment = 1;
  std::vector<std::uint8_t> data;
  // sh_size of an SHT_NOBITS section (its data stays empty).
  std::uint32_t nobits_size = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint32_t entry_size = 0;
  // Store the contents zlib-compressed behind an ELF compression header.
  bool compress = false;
  // Forces sh_size (to build objects whose header disagrees with their data).
  std::optional<std::uint32_t> size_override;
};

struct SymbolSpec {
  std::string name;
  std::uint32_t value = 0;
  std::uint32_t size = 0;
  std::uint8_t binding = 0;  // STB_LOCAL
  std::uint8_t type = 0;     // STT_NOTYPE
  std::uint16_t section = 0;
  // Forces st_name (for example past the end of the string table).
  std::optional<std::uint32_t> name_offset_override;
};

// Shorthands for the common fields (designated initialisers that leave fields
// out draw warnings from g++).
inline SectionSpec make_section(std::string name, std::uint32_t type, std::uint32_t flags, std::uint32_t alignment,
                                std::vector<std::uint8_t> data = {}) {
  SectionSpec s;
  s.name = std::move(name);
  s.type = type;
  s.flags = flags;
  s.alignment = alignment;
  s.data = std::move(data);
  return s;
}

inline SymbolSpec make_symbol(std::string name, std::uint32_t value, std::uint8_t binding, std::uint8_t type,
                              std::uint16_t section, std::uint32_t size = 0) {
  SymbolSpec s;
  s.name = std::move(name);
  s.value = value;
  s.binding = binding;
  s.type = type;
  s.section = section;
  s.size = size;
  return s;
}

enum class RelocationFormat : std::uint8_t { Rel, Rela, Crel };

struct RelocationSpec {
  std::uint32_t offset = 0;
  std::uint32_t type = 0;
  std::uint32_t symbol = 0;
  std::int32_t addend = 0;
};

// One ELF file under construction. Section and symbol indices are handed out in
// insertion order (section 0 and symbol 0 are the null entries); the symbol,
// string and relocation sections are appended by `finish`.
class ObjectBuilder {
 public:
  std::uint16_t machine = kZurMachine;
  std::uint16_t file_type = 1;  // ET_REL
  std::uint32_t entry = 0;

  std::uint16_t add_section(SectionSpec section);
  std::uint32_t add_symbol(SymbolSpec symbol);
  // Relocation entries for `target` in the given encoding, as one relocation section.
  void add_relocations(std::uint16_t target, RelocationFormat format, std::vector<RelocationSpec> entries);
  // A PT_LOAD program header covering the data of `section` at `address`,
  // which also becomes the section's address (sh_addr).
  void add_load_segment(std::uint16_t section, std::uint32_t address);

  std::vector<std::uint8_t> finish() const;

 private:
  struct Relocations {
    std::uint16_t target;
    RelocationFormat format;
    std::vector<RelocationSpec> entries;
  };
  std::vector<SectionSpec> sections_;
  std::vector<SymbolSpec> symbols_;
  std::vector<Relocations> relocations_;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> segments_;
};

// A zlib stream of stored (uncompressed) deflate blocks holding `data`.
std::vector<std::uint8_t> zlib_stored(const std::vector<std::uint8_t>& data);

// The compact relocation encoding of `entries` (the SHT_CREL section contents).
std::vector<std::uint8_t> encode_crel(const std::vector<RelocationSpec>& entries, bool with_addends);

}  // namespace zur_sim::sdk
