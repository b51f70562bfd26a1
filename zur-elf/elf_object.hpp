// The ELF view of one object: its sections, symbols and relocation entries as
// the kernel check and the linker classify them. The object is read in place
// from the caller's bytes, which must outlive it; sections, symbol names and
// relocations that cannot be read are reported when they are asked for.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct Elf;
struct Elf_Scn;

namespace zur_elf {

inline constexpr std::uint16_t kZurMachine = 248;

inline constexpr std::uint32_t kShtProgbits = 1;
inline constexpr std::uint32_t kShtNobits = 8;
inline constexpr std::uint32_t kShtRel = 9;
inline constexpr std::uint32_t kShtRela = 4;
inline constexpr std::uint32_t kShtCrel = 0x40000014;
inline constexpr std::uint64_t kShfAlloc = 0x2;
inline constexpr std::uint64_t kShfExecinstr = 0x4;
inline constexpr std::uint64_t kShfTls = 0x400;
inline constexpr std::uint64_t kShfCompressed = 0x800;

// An error of the object reader.
struct ObjectReadError {
  std::string message;
};

struct ElfSection {
  std::uint32_t index = 0;
  std::optional<std::string> name;  // absent when it cannot be read
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  // Size and alignment of the contents; for a compressed section those of the
  // uncompressed contents, as its compression header states them.
  std::uint64_t size = 0;
  std::uint64_t alignment = 0;  // sh_addralign as stored (0 allowed)
};

// Where a symbol lives.
struct SectionClass {
  enum class Kind : std::uint8_t { Undefined, Absolute, Common, Section, None };
  Kind kind = Kind::None;
  std::uint32_t section = 0;  // for Kind::Section
};

struct ElfSymbol {
  std::uint32_t index = 0;
  std::optional<std::string> name;  // absent when it cannot be read
  std::uint64_t value = 0;
  std::uint64_t size = 0;
  std::uint8_t binding = 0;
  std::uint8_t type = 0;
  std::uint16_t section_index = 0;  // st_shndx as stored
  SectionClass section_class;
};

struct ElfRelocation {
  std::uint64_t offset = 0;
  std::uint32_t type = 0;
  std::optional<std::uint32_t> symbol;  // absent: an absolute target (symbol index 0)
  std::int64_t addend = 0;
};

class ElfObject {
 public:
  // Parses the file and section headers; the first failure is the reader's error.
  static std::expected<ElfObject, ObjectReadError> parse(std::span<const std::uint8_t> bytes);

  ElfObject(ElfObject&&) noexcept;
  ElfObject& operator=(ElfObject&&) noexcept;
  ~ElfObject();

  // Every section after the null section, in section-header order.
  const std::vector<ElfSection>& sections() const { return sections_; }
  const ElfSection* section(std::uint32_t index) const;

  // Every symbol after the null symbol, in symbol-table order (read once).
  std::expected<std::span<const ElfSymbol>, ObjectReadError> symbols();
  std::expected<const ElfSymbol*, ObjectReadError> symbol(std::uint32_t index);

  // The entries of the relocation sections whose sh_info names `section`.
  std::expected<std::vector<ElfRelocation>, ObjectReadError> relocations(std::uint32_t section);

  // The section's contents, decompressed when it is compressed.
  // The view stays valid for the object's lifetime; SHT_NOBITS sections have none.
  std::expected<std::span<const std::uint8_t>, ObjectReadError> contents(std::uint32_t section);

 private:
  ElfObject() = default;
  std::expected<std::vector<ElfRelocation>, ObjectReadError> read_relocations(std::uint32_t relocation_section);
  std::expected<std::span<const std::uint8_t>, ObjectReadError> inflate(std::uint32_t section, ::Elf_Scn* scn);

  std::vector<std::uint8_t> owned_;  // a private copy for objects of foreign byte order
  ::Elf* elf_ = nullptr;
  std::vector<ElfSection> sections_;
  std::map<std::uint32_t, std::vector<std::uint32_t>> relocation_sections_;  // target -> relocation sections
  std::optional<std::vector<ElfSymbol>> symbols_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> inflated_;  // contents of compressed sections
  std::uint32_t symtab_ = 0;        // the symbol table section, 0 when there is none
  std::uint32_t symtab_shndx_ = 0;  // its extended section-index table, 0 when there is none
};

// The classification rules shared by the kernel check and the linker.
SectionClass section_class_of(std::uint16_t st_shndx, std::uint8_t type, std::optional<std::uint32_t> extended);
bool is_undefined(const ElfSymbol& s);
bool is_definition(const ElfSymbol& s);
bool is_global(const ElfSymbol& s);
bool is_placeable(const ElfSection& s);

}  // namespace zur_elf
