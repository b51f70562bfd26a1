/*
 * Turns the bytes of an ELF object into sections, symbols, relocations and section contents
 * through libelf, with its own decoders for compact relocations and compressed sections. Parsing
 * measures the header tables and the section extents against the file size, then notes the symbol
 * table and which relocation sections belong to which target. Symbols are decoded on the first
 * successful request and kept, and so are inflated contents, while relocations are decoded again
 * at every request. These later calls work through the libelf handle opened by parsing, so the
 * object must outlive the views it returns.
 */
#include "zur-elf/elf_object.hpp"

#include <gelf.h>
#include <libelf.h>
#include <zlib.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace zur_elf {
namespace {

// libelf requires elf_version before its other calls; the once flag lets several threads parse
// their first object at the same time.
void init_libelf() {
  static std::once_flag once;
  std::call_once(once, [] { elf_version(EV_CURRENT); });
}

// The argument -1 asks for libelf's most recent error, so this must run right after the failing
// call, before another libelf call can replace it.
ObjectReadError libelf_error(std::string_view what) {
  const char* text = elf_errmsg(-1);
  return ObjectReadError{fmt::format("{}: {}", what, text != nullptr ? text : "unknown libelf error")};
}

// A bad table or offset gives nullopt instead of an error, so one unreadable name does not make
// the whole object unreadable. The text is copied out of libelf's memory.
std::optional<std::string> string_at(::Elf* elf, std::size_t table, std::size_t offset) {
  const char* text = elf_strptr(elf, table, offset);
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

// Reads little-endian base-128 numbers from a compact relocation section.
struct LebReader {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;

  // Seven payload bits per byte, lowest group first; a set top bit means more bytes follow. 0x85
  // 0x02 gives 5 + (2 << 7) = 261.
  std::optional<std::uint64_t> uleb() {
    std::uint64_t value = 0;
    for (unsigned shift = 0; at < bytes.size(); shift += 7) {
      std::uint8_t b = bytes[at++];
      // Shifting a 64-bit value by 64 or more is undefined, so the surplus bytes of an overlong
      // number are consumed but add nothing.
      if (shift < 64) value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

  std::optional<std::int64_t> sleb() {
    std::uint64_t value = 0;
    unsigned shift = 0;
    while (at < bytes.size()) {
      std::uint8_t b = bytes[at++];
      if (shift < 64) value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      shift += 7;
      if ((b & 0x80) == 0) {
        // Bit 6 of the last byte is the sign and is copied into the bits above. The single byte
        // 0x7F gives 127 with shift 7, and filling from bit 7 upwards makes it -1. At shift 64 or
        // more no bits are left to fill.
        if (shift < 64 && (b & 0x40) != 0) value |= ~std::uint64_t{0} << shift;
        return static_cast<std::int64_t>(value);
      }
    }
    return std::nullopt;
  }
};

// Decodes an SHT_CREL section: a header with the count, the addend flag and the
// offset shift, then per entry a delta offset with flags and the changed fields
// as signed deltas. Arithmetic wraps at the class's word width.
template <class Word>
std::expected<std::vector<ElfRelocation>, ObjectReadError> decode_crel(std::span<const std::uint8_t> bytes) {
  const ObjectReadError truncated{"truncated compact relocation section"};
  LebReader in{bytes};
  auto header = in.uleb();
  if (!header) return std::unexpected(truncated);
  // The header packs three things: bits 0-1 are the offset shift, bit 2 the addend flag, the rest
  // the count. A header of 29 means 29 / 8 = 3 entries, addends present (29 & 4) and a shift of 1
  // (29 & 3).
  const std::uint64_t count = *header / 8;
  const bool with_addends = (*header & 4) != 0;
  const unsigned flag_bits = with_addends ? 3 : 2;
  const unsigned shift = static_cast<unsigned>(*header & 3);
  // An entry takes at least one byte, so a larger count cannot be genuine. Testing it here keeps a
  // corrupt header from driving the reserve below.
  if (count > bytes.size()) return std::unexpected(truncated);
  std::vector<ElfRelocation> out;
  out.reserve(static_cast<std::size_t>(count));
  // These carry over from entry to entry, because an entry stores only its differences from the
  // one before; a field whose flag is clear keeps its last value.
  Word offset = 0, addend = 0;
  std::uint32_t symbol = 0, type = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto first = in.uleb();
    if (!first) return std::unexpected(truncated);
    // The low bits are flags and the rest is the offset delta. With addends, 67 moves the offset
    // by 67 >> 3 = 8, and its flag bits 3 announce a symbol delta and then a type delta, in that
    // order.
    offset = static_cast<Word>(offset + static_cast<Word>(*first >> flag_bits));
    if (*first & 1) {
      auto d = in.sleb();
      if (!d) return std::unexpected(truncated);
      symbol = static_cast<std::uint32_t>(symbol + static_cast<std::uint32_t>(*d));
    }
    if (*first & 2) {
      auto d = in.sleb();
      if (!d) return std::unexpected(truncated);
      type = static_cast<std::uint32_t>(type + static_cast<std::uint32_t>(*d));
    }
    // Without addends there are two flag bits, and bit 2 already belongs to the offset delta, so
    // the flag counts only together with with_addends.
    if ((*first & 4) && with_addends) {
      auto d = in.sleb();
      if (!d) return std::unexpected(truncated);
      addend = static_cast<Word>(addend + static_cast<Word>(*d));
    }
    ElfRelocation r;
    // The running offset stays in shifted-down units and is scaled only on output: 5 with a shift
    // of 2 is stored as 20.
    r.offset = static_cast<Word>(offset << shift);
    r.type = type;
    if (symbol != 0) r.symbol = symbol;
    // Going through the signed type of the word's width extends the sign: a 32-bit 0xFFFFFFFC
    // becomes -4, not 4294967292.
    r.addend = static_cast<std::int64_t>(static_cast<std::make_signed_t<Word>>(addend));
    out.push_back(r);
  }
  return out;
}

struct CompressionHeader {
  std::uint32_t type = 0;
  std::uint64_t size = 0;
  std::uint64_t alignment = 0;
  std::size_t length = 0;  // bytes of the header itself
};

// The compression header at the start of a compressed section's raw bytes.
// libelf refuses to read it for allocated sections, so it is decoded here.
std::optional<CompressionHeader> compression_header(::Elf* elf, Elf_Scn* scn) {
  // Raw data is the section as stored in the file, without byte order conversion, which is why the
  // fields are assembled by hand in the file's own order.
  Elf_Data* raw = elf_rawdata(scn, nullptr);
  if (raw == nullptr || raw->d_buf == nullptr) return std::nullopt;
  const auto* bytes = static_cast<const std::uint8_t*>(raw->d_buf);
  const char* ident = elf_getident(elf, nullptr);
  const bool big_endian = ident != nullptr && ident[EI_DATA] == ELFDATA2MSB;
  // Builds a number of `width` bytes at `at`. The bytes 00 00 00 01 read big-endian give 1, since
  // the last byte gets shift 0. The caller must have checked the size first.
  auto field = [&](std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const std::uint64_t byte = bytes[at + i];
      v |= big_endian ? byte << (8 * (width - 1 - i)) : byte << (8 * i);
    }
    return v;
  };
  CompressionHeader h;
  if (gelf_getclass(elf) == ELFCLASS64) {
    h.length = sizeof(Elf64_Chdr);
    if (raw->d_size < h.length) return std::nullopt;
    h.type = static_cast<std::uint32_t>(field(0, 4));
    // The 64-bit header has a reserved word after the type, so the size starts at byte 8; the
    // 32-bit header has none and its size starts at byte 4.
    h.size = field(8, 8);
    h.alignment = field(16, 8);
  } else {
    h.length = sizeof(Elf32_Chdr);
    if (raw->d_size < h.length) return std::nullopt;
    h.type = static_cast<std::uint32_t>(field(0, 4));
    h.size = field(4, 4);
    h.alignment = field(8, 4);
  }
  return h;
}

// Whether `count` entries of `entry` bytes starting at `offset` lie inside a
// file of `size` bytes, without overflowing.
bool inside_file(std::uint64_t offset, std::uint64_t count, std::uint64_t entry, std::size_t size) {
  // This test must come first, or size - offset below would wrap to a huge number and let the
  // range pass.
  if (offset > size) return false;
  // The product of two 64-bit numbers fits in 128 bits. Three entries of 64 bytes at offset 64
  // need 192 bytes, which just fits a file of 256.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(count) * entry;
  return bytes <= size - offset;
}

// libelf answers an object whose section headers lie past its end with no
// sections at all, and a string table past the end with unreadable names, so
// a cut object would pass for an empty one. Every header table and every
// section with contents is measured against the file before anything is read.
std::expected<std::size_t, ObjectReadError> check_headers_inside(::Elf* elf, const GElf_Ehdr& ehdr,
                                                                std::size_t size) {
  std::size_t count = 0;
  if (ehdr.e_shoff != 0) {
    const std::size_t entry = gelf_fsize(elf, ELF_T_SHDR, 1, EV_CURRENT);
    if (ehdr.e_shentsize != entry) {
      return std::unexpected(ObjectReadError{fmt::format("invalid section header size {}", ehdr.e_shentsize)});
    }
    // Without e_shnum the count is in the first header, which must be there to be read.
    if (!inside_file(ehdr.e_shoff, std::max<std::uint64_t>(ehdr.e_shnum, 1), entry, size)) {
      return std::unexpected(ObjectReadError{"section header table lies outside the file"});
    }
    if (elf_getshdrnum(elf, &count) != 0) return std::unexpected(libelf_error("invalid section count"));
    // Measured again with the resolved count, which can be far above the one header assured so
    // far. A count that differs from a non-zero e_shnum means libelf did not accept the table as
    // stored.
    if (!inside_file(ehdr.e_shoff, count, entry, size) || (ehdr.e_shnum != 0 && count != ehdr.e_shnum)) {
      return std::unexpected(ObjectReadError{"section header table lies outside the file"});
    }
  } else if (ehdr.e_shnum != 0) {
    // A count without a table offset contradicts itself and would otherwise read as an object with
    // no sections.
    return std::unexpected(ObjectReadError{"section header table lies outside the file"});
  }
  // libelf clamps the program header count to what fits, so the stored count is measured.
  std::uint64_t programs = ehdr.e_phnum;
  // PN_XNUM says the real count did not fit the 16-bit field and sits in sh_info of section header
  // 0, so that header must exist.
  if (programs == PN_XNUM) {
    GElf_Shdr first;
    if (count == 0 || gelf_getshdr(elf_getscn(elf, 0), &first) == nullptr) {
      return std::unexpected(ObjectReadError{"program header table lies outside the file"});
    }
    programs = first.sh_info;
  }
  if (programs != 0 && (ehdr.e_phentsize != gelf_fsize(elf, ELF_T_PHDR, 1, EV_CURRENT) ||
                        !inside_file(ehdr.e_phoff, programs, ehdr.e_phentsize, size))) {
    return std::unexpected(ObjectReadError{"program header table lies outside the file"});
  }
  return count;
}

// A section's contents, and a symbol table's string table, must lie inside the file.
std::expected<void, ObjectReadError> check_section_inside(const GElf_Shdr& shdr, std::size_t index,
                                                          std::size_t count, std::size_t size) {
  // SHT_NOBITS states a size in memory but takes no file bytes, so a large .bss in a small file is
  // valid.
  if (shdr.sh_type != SHT_NOBITS && shdr.sh_type != SHT_NULL && !inside_file(shdr.sh_offset, shdr.sh_size, 1, size)) {
    return std::unexpected(ObjectReadError{fmt::format("section {} lies outside the file", index)});
  }
  // sh_link holds the index of the string table, and 0 is the null section. Only the index range
  // is tested here, not the type of the linked section.
  if ((shdr.sh_type == SHT_SYMTAB || shdr.sh_type == SHT_DYNSYM) && (shdr.sh_link == 0 || shdr.sh_link >= count)) {
    return std::unexpected(ObjectReadError{fmt::format("symbol table {} has no string table", index)});
  }
  return {};
}

}  // namespace

// Sorts st_shndx, special values before the plain range: 5 is section 5, SHN_ABS is absolute, and
// SHN_XINDEX with an extended index of 70000 is section 70000. SHN_XINDEX without an extended
// index, like other reserved values, gives None.
SectionClass section_class_of(std::uint16_t st_shndx, std::uint8_t type, std::optional<std::uint32_t> extended) {
  using K = SectionClass::Kind;
  if (st_shndx == SHN_UNDEF) return {K::Undefined, 0};
  // A file symbol carries SHN_ABS by convention but names a source file and has no address, so it
  // gets no class.
  if (st_shndx == SHN_ABS) return type == STT_FILE ? SectionClass{K::None, 0} : SectionClass{K::Absolute, 0};
  if (st_shndx == SHN_COMMON) return {K::Common, 0};
  if (st_shndx < SHN_LORESERVE) return {K::Section, st_shndx};
  if (st_shndx == SHN_XINDEX && extended) return {K::Section, *extended};
  return {K::None, 0};
}

bool is_undefined(const ElfSymbol& s) { return s.section_index == SHN_UNDEF; }

bool is_definition(const ElfSymbol& s) {
  // The reserved range stops at 0xFFFE because 0xFFFF is SHN_XINDEX, which stands for a real
  // section with a large index. Absolute and common symbols fall inside the range and do not count
  // as definitions.
  if (s.section_index == SHN_UNDEF || (s.section_index >= SHN_LORESERVE && s.section_index <= 0xFFFE)) return false;
  if (s.type == STT_OBJECT || s.type == STT_FUNC) return true;
  if (s.type != STT_NOTYPE) return false;
  // A local untyped "$x" is a marker and not a definition; the same name with global binding
  // counts, and so does a local symbol whose name cannot be read.
  return s.binding != STB_LOCAL || !s.name || !s.name->starts_with('$');
}

bool is_global(const ElfSymbol& s) { return s.binding != STB_LOCAL; }

// Thread-local data is left out, though an executable PROGBITS section passes whatever its TLS
// flag. SHF_ALLOC is asked of PROGBITS but not of NOBITS.
bool is_placeable(const ElfSection& s) {
  if (s.type == SHT_PROGBITS) {
    return (s.flags & SHF_ALLOC) != 0 && ((s.flags & SHF_EXECINSTR) != 0 || (s.flags & SHF_TLS) == 0);
  }
  return s.type == SHT_NOBITS && (s.flags & SHF_TLS) == 0;
}

std::expected<ElfObject, ObjectReadError> ElfObject::parse(std::span<const std::uint8_t> bytes) {
  init_libelf();
  // From here on `object` owns the handle, so an early return closes it through the destructor.
  ElfObject object;
  char* image = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
  // libelf converts foreign byte order in place; give it a copy of its own then.
  if (bytes.size() > EI_DATA && bytes[EI_DATA] != ELFDATA2LSB) {
    object.owned_.assign(bytes.begin(), bytes.end());
    image = reinterpret_cast<char*>(object.owned_.data());
  }
  object.elf_ = elf_memory(image, bytes.size());
  if (object.elf_ == nullptr) return std::unexpected(libelf_error("cannot read ELF data"));
  // libelf also opens archives and unknown data without an error, so the kind needs its own test.
  if (elf_kind(object.elf_) != ELF_K_ELF) return std::unexpected(ObjectReadError{"not an ELF object"});
  if (gelf_getclass(object.elf_) == ELFCLASSNONE) return std::unexpected(libelf_error("invalid ELF header"));
  GElf_Ehdr ehdr;
  if (gelf_getehdr(object.elf_, &ehdr) == nullptr) return std::unexpected(libelf_error("invalid ELF header"));
  auto count = check_headers_inside(object.elf_, ehdr, bytes.size());
  if (!count) return std::unexpected(count.error());
  std::size_t names = 0;
  if (elf_getshdrstrndx(object.elf_, &names) != 0) {
    return std::unexpected(libelf_error("invalid section name table index"));
  }
  // Section 0 is skipped, so section i is stored at position i - 1; section() depends on no index
  // being left out.
  for (std::size_t index = 1; index < *count; ++index) {
    Elf_Scn* scn = elf_getscn(object.elf_, index);
    GElf_Shdr shdr;
    if (scn == nullptr || gelf_getshdr(scn, &shdr) == nullptr) {
      return std::unexpected(libelf_error(fmt::format("invalid section header {}", index)));
    }
    if (auto inside = check_section_inside(shdr, index, *count, bytes.size()); !inside) {
      return std::unexpected(inside.error());
    }
    ElfSection s;
    s.index = static_cast<std::uint32_t>(index);
    s.name = string_at(object.elf_, names, shdr.sh_name);
    s.type = shdr.sh_type;
    s.flags = shdr.sh_flags;
    s.size = shdr.sh_size;
    s.alignment = shdr.sh_addralign;
    // sh_size counts the compressed bytes here, so the header's values replace it. If the header
    // cannot be read the stored values stay, and the error surfaces when the contents are asked
    // for.
    if ((shdr.sh_flags & SHF_COMPRESSED) != 0) {
      if (auto header = compression_header(object.elf_, scn)) {
        s.size = header->size;
        s.alignment = header->alignment;
      }
    }
    // sh_info names the section being relocated. Several relocation sections may share a target
    // and are kept in header order.
    if (s.type == SHT_REL || s.type == SHT_RELA || s.type == kShtCrel) {
      object.relocation_sections_[shdr.sh_info].push_back(s.index);
    }
    if (s.type == SHT_SYMTAB && object.symtab_ == 0) object.symtab_ = s.index;
    object.sections_.push_back(std::move(s));
  }
  // A second pass, because the extended index table may stand before the symbol table it links to.
  for (const auto& s : object.sections_) {
    if (s.type != SHT_SYMTAB_SHNDX || object.symtab_ == 0) continue;
    GElf_Shdr shdr;
    if (gelf_getshdr(elf_getscn(object.elf_, s.index), &shdr) != nullptr && shdr.sh_link == object.symtab_) {
      object.symtab_shndx_ = s.index;
      break;
    }
  }
  return object;
}

// Moving a vector keeps its buffer, so the handle's pointer into owned_ and views into the cached
// data stay valid. The source is left with a null handle, which its destructor skips.
ElfObject::ElfObject(ElfObject&& other) noexcept
    : owned_(std::move(other.owned_)),
      elf_(std::exchange(other.elf_, nullptr)),
      sections_(std::move(other.sections_)),
      relocation_sections_(std::move(other.relocation_sections_)),
      symbols_(std::move(other.symbols_)),
      inflated_(std::move(other.inflated_)),
      symtab_(other.symtab_),
      symtab_shndx_(other.symtab_shndx_) {}

ElfObject& ElfObject::operator=(ElfObject&& other) noexcept {
  if (this != &other) {
    // The old handle may still refer to the old owned_ buffer, so it is closed before that buffer
    // is replaced.
    if (elf_ != nullptr) elf_end(elf_);
    owned_ = std::move(other.owned_);
    elf_ = std::exchange(other.elf_, nullptr);
    sections_ = std::move(other.sections_);
    relocation_sections_ = std::move(other.relocation_sections_);
    symbols_ = std::move(other.symbols_);
    inflated_ = std::move(other.inflated_);
    symtab_ = other.symtab_;
    symtab_shndx_ = other.symtab_shndx_;
  }
  return *this;
}

ElfObject::~ElfObject() {
  if (elf_ != nullptr) elf_end(elf_);
}

const ElfSection* ElfObject::section(std::uint32_t index) const {
  if (index == 0 || index > sections_.size()) return nullptr;
  return &sections_[index - 1];
}

std::expected<std::span<const ElfSymbol>, ObjectReadError> ElfObject::symbols() {
  // Only a successful read is kept; after a failure the next call tries again.
  if (symbols_) return std::span<const ElfSymbol>(*symbols_);
  std::vector<ElfSymbol> out;
  if (symtab_ != 0) {
    Elf_Scn* scn = elf_getscn(elf_, symtab_);
    GElf_Shdr shdr;
    if (scn == nullptr || gelf_getshdr(scn, &shdr) == nullptr) {
      return std::unexpected(libelf_error("invalid symbol table header"));
    }
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr) return std::unexpected(libelf_error("invalid symbol table"));
    Elf_Data* extended = nullptr;
    if (symtab_shndx_ != 0) {
      extended = elf_getdata(elf_getscn(elf_, symtab_shndx_), nullptr);
      if (extended == nullptr) return std::unexpected(libelf_error("invalid extended section index table"));
    }
    const std::size_t entry = gelf_fsize(elf_, ELF_T_SYM, 1, EV_CURRENT);
    // Whole entries only, the null symbol included: 100 bytes of 24-byte entries give 4, so
    // symbols 1 to 3 are read.
    const std::size_t count = entry == 0 ? 0 : data->d_size / entry;
    out.reserve(count);
    for (std::size_t i = 1; i < count; ++i) {
      GElf_Sym sym;
      Elf32_Word xindex = 0;
      if (gelf_getsymshndx(data, extended, static_cast<int>(i), &sym, &xindex) == nullptr) {
        return std::unexpected(libelf_error(fmt::format("invalid symbol {}", i)));
      }
      ElfSymbol s;
      s.index = static_cast<std::uint32_t>(i);
      s.name = string_at(elf_, shdr.sh_link, sym.st_name);
      s.value = sym.st_value;
      s.size = sym.st_size;
      s.binding = static_cast<std::uint8_t>(GELF_ST_BIND(sym.st_info));
      s.type = static_cast<std::uint8_t>(GELF_ST_TYPE(sym.st_info));
      s.section_index = sym.st_shndx;
      std::optional<std::uint32_t> ext;
      // Without an extended table the index stays absent, so the symbol gets class None instead of
      // pointing at section 0.
      if (sym.st_shndx == SHN_XINDEX && extended != nullptr) ext = xindex;
      s.section_class = section_class_of(sym.st_shndx, s.type, ext);
      out.push_back(std::move(s));
    }
  }
  symbols_ = std::move(out);
  return std::span<const ElfSymbol>(*symbols_);
}

// The pointer leads into the cached vector, where symbol i sits at i - 1. Symbol 0 is an error
// here, so callers must handle relocations without a symbol themselves.
std::expected<const ElfSymbol*, ObjectReadError> ElfObject::symbol(std::uint32_t index) {
  auto all = symbols();
  if (!all) return std::unexpected(all.error());
  if (index == 0 || index > all->size()) {
    return std::unexpected(ObjectReadError{fmt::format("invalid symbol index {}", index)});
  }
  return &(*all)[index - 1];
}

std::expected<std::vector<ElfRelocation>, ObjectReadError> ElfObject::read_relocations(std::uint32_t index) {
  Elf_Scn* scn = elf_getscn(elf_, index);
  const ElfSection* s = section(index);
  if (scn == nullptr || s == nullptr) return std::unexpected(libelf_error("invalid relocation section"));
  Elf_Data* data = elf_getdata(scn, nullptr);
  if (data == nullptr) return std::unexpected(libelf_error(fmt::format("invalid relocation section {}", index)));
  std::vector<ElfRelocation> out;
  if (s->type == kShtCrel) {
    std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data->d_buf), data->d_size);
    return gelf_getclass(elf_) == ELFCLASS64 ? decode_crel<std::uint64_t>(bytes) : decode_crel<std::uint32_t>(bytes);
  }
  // REL entries have no addend field, so r.addend stays 0; in that format the addend lies in the
  // bytes being relocated.
  const bool rela = s->type == SHT_RELA;
  const std::size_t entry = gelf_fsize(elf_, rela ? ELF_T_RELA : ELF_T_REL, 1, EV_CURRENT);
  const std::size_t count = entry == 0 ? 0 : data->d_size / entry;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    ElfRelocation r;
    GElf_Xword info = 0;
    if (rela) {
      GElf_Rela e;
      if (gelf_getrela(data, static_cast<int>(i), &e) == nullptr) {
        return std::unexpected(libelf_error(fmt::format("invalid relocation {}", i)));
      }
      r.offset = e.r_offset;
      r.addend = e.r_addend;
      info = e.r_info;
    } else {
      GElf_Rel e;
      if (gelf_getrel(data, static_cast<int>(i), &e) == nullptr) {
        return std::unexpected(libelf_error(fmt::format("invalid relocation {}", i)));
      }
      r.offset = e.r_offset;
      info = e.r_info;
    }
    // gelf widens the info field of 32-bit objects to the 64-bit layout, so the same macros serve
    // both classes.
    r.type = static_cast<std::uint32_t>(GELF_R_TYPE(info) & 0xFF);
    auto sym = static_cast<std::uint32_t>(GELF_R_SYM(info));
    if (sym != 0) r.symbol = sym;
    out.push_back(r);
  }
  return out;
}

// A section without relocations gives an empty list, not an error. One unreadable part fails the
// whole call.
std::expected<std::vector<ElfRelocation>, ObjectReadError> ElfObject::relocations(std::uint32_t section) {
  std::vector<ElfRelocation> out;
  auto it = relocation_sections_.find(section);
  if (it == relocation_sections_.end()) return out;
  for (std::uint32_t index : it->second) {
    auto part = read_relocations(index);
    if (!part) return std::unexpected(part.error());
    out.insert(out.end(), part->begin(), part->end());
  }
  return out;
}

// libelf decompresses only sections that are not allocated, so the zlib stream
// behind the compression header is inflated here.
std::expected<std::span<const std::uint8_t>, ObjectReadError> ElfObject::inflate(std::uint32_t index, Elf_Scn* scn) {
  if (auto done = inflated_.find(index); done != inflated_.end()) return std::span<const std::uint8_t>(done->second);
  auto header = compression_header(elf_, scn);
  if (!header) return std::unexpected(ObjectReadError{fmt::format("invalid compression header of section {}", index)});
  if (header->type != ELFCOMPRESS_ZLIB) {
    return std::unexpected(
        ObjectReadError{fmt::format("unsupported compression type {} of section {}", header->type, index)});
  }
  // compression_header has already shown that the raw data exists and is at least as long as the
  // header, so the subtraction below cannot wrap.
  Elf_Data* raw = elf_rawdata(scn, nullptr);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(header->size));
  // On input this is the room in `out`, on return the bytes written. A stream longer than the
  // header states fails, and a shorter one is trimmed by the resize.
  uLongf length = static_cast<uLongf>(out.size());
  const int status = ::uncompress(out.data(), &length, static_cast<const Bytef*>(raw->d_buf) + header->length,
                                  static_cast<uLong>(raw->d_size - header->length));
  if (status != Z_OK) {
    return std::unexpected(ObjectReadError{fmt::format("cannot decompress section {}: zlib error {}", index, status)});
  }
  out.resize(length);
  // Map nodes do not move when others are added, so views handed out earlier stay valid.
  auto [it, _] = inflated_.emplace(index, std::move(out));
  return std::span<const std::uint8_t>(it->second);
}

std::expected<std::span<const std::uint8_t>, ObjectReadError> ElfObject::contents(std::uint32_t index) {
  const ElfSection* s = section(index);
  Elf_Scn* scn = elf_getscn(elf_, index);
  if (s == nullptr || scn == nullptr) return std::unexpected(ObjectReadError{fmt::format("invalid section index {}", index)});
  // The section still states its size in ElfSection, so callers must not take the length from this
  // empty view.
  if (s->type == SHT_NOBITS) return std::span<const std::uint8_t>();
  if ((s->flags & SHF_COMPRESSED) != 0) return inflate(index, scn);
  Elf_Data* data = elf_getdata(scn, nullptr);
  if (data == nullptr) return std::unexpected(libelf_error(fmt::format("invalid section data {}", index)));
  // A second data block would mean the contents are not contiguous, and one span could not cover
  // them.
  if (elf_getdata(scn, data) != nullptr) {
    return std::unexpected(ObjectReadError{fmt::format("section {} has scattered data", index)});
  }
  if (data->d_buf == nullptr) return std::span<const std::uint8_t>();
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data->d_buf), data->d_size);
}

}  // namespace zur_elf
