/*
 * Collects sections, symbols, relocations and segments, and turns them into file bytes in
 * `finish`. That method first converts relocations and symbols into ordinary sections, then writes
 * the section contents and the section headers behind space reserved for the ELF and program
 * headers. Those two are filled in last because they need offsets known only after the layout.
 * Generated sections go behind the caller's, so indices handed out earlier stay valid. ELF structs
 * are copied as they lie in memory, so the little-endian output relies on a little-endian host.
 */
#include "zur-sim/sdk/object_builder.hpp"

#include <elf.h>

#include <bit>
#include <cstring>

#include "zur-common/error.hpp"

namespace zur_sim::sdk {
namespace {

#ifndef SHT_CREL
// Not every <elf.h> defines this constant, so it is supplied only where the macro is absent.
constexpr std::uint32_t SHT_CREL = 0x40000014;
#endif

// Overwrites bytes that must already exist; `append` and `finish` grow the buffer first.
template <class T>
void put(std::vector<std::uint8_t>& out, std::size_t at, const T& value) {
  ZUR_ASSERT(at + sizeof(T) <= out.size());
  std::memcpy(out.data() + at, &value, sizeof(T));
}

template <class T>
void append(std::vector<std::uint8_t>& out, const T& value) {
  std::size_t at = out.size();
  out.resize(at + sizeof(T));
  put(out, at, value);
}

// Rounds the size up with zero bytes: size 5 with alignment 4 becomes 8. Alignments 0 and 1 change
// nothing.
void pad_to(std::vector<std::uint8_t>& out, std::size_t alignment) {
  if (alignment > 1) out.resize((out.size() + alignment - 1) / alignment * alignment, 0);
}

// Emits seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes
// 0xAC 0x02. Testing at the end gives zero its one byte.
void uleb(std::vector<std::uint8_t>& out, std::uint64_t v) {
  do {
    std::uint8_t byte = v & 0x7F;
    v >>= 7;
    out.push_back(static_cast<std::uint8_t>(byte | (v != 0 ? 0x80 : 0)));
  } while (v != 0);
}

void sleb(std::vector<std::uint8_t>& out, std::int64_t v) {
  while (true) {
    std::uint8_t byte = v & 0x7F;
    v >>= 7;
    // Stops once the rest is pure sign extension and bit 6 of this byte already shows the sign. So
    // -1 is the single byte 0x7F, but 64 needs 0xC0 0x00, because 0x40 alone would read as
    // negative.
    bool done = (v == 0 && (byte & 0x40) == 0) || (v == -1 && (byte & 0x40) != 0);
    out.push_back(static_cast<std::uint8_t>(byte | (done ? 0 : 0x80)));
    if (done) return;
  }
}

// Adds `text` to a string table and returns its offset.
std::uint32_t intern(std::vector<std::uint8_t>& table, const std::string& text) {
  // The offset is taken before the text goes in. Equal texts are not shared; each call adds
  // another copy.
  auto offset = static_cast<std::uint32_t>(table.size());
  table.insert(table.end(), text.begin(), text.end());
  table.push_back(0);
  return offset;
}

}  // namespace

std::vector<std::uint8_t> zlib_stored(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out{0x78, 0x01};
  std::size_t at = 0;
  // The loop body runs at least once, so empty input still gets the final block that a deflate
  // stream needs.
  do {
    // A stored block has a 16-bit length, so 70,000 bytes become blocks of 65,535 and 4,465.
    std::size_t chunk = std::min<std::size_t>(data.size() - at, 0xFFFF);
    bool last = at + chunk == data.size();
    // Bit 0 marks the final block and the two type bits stay 0 for "stored". Stored contents end
    // on a byte boundary, so a whole byte can serve as the next block's header.
    out.push_back(last ? 1 : 0);
    auto len = static_cast<std::uint16_t>(chunk);
    auto nlen = static_cast<std::uint16_t>(~len);
    append(out, len);
    append(out, nlen);
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(at + chunk));
    at += chunk;
  } while (at < data.size());
  // The Adler-32 checksum of the uncompressed data. It is stored high byte first, unlike the block
  // lengths above.
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  std::uint32_t adler = (b << 16) | a;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(adler >> shift));
  return out;
}

// Writes a header and then, for each entry, only what changed since the previous one. Flag bits
// beside the offset delta tell a reader which of the symbol, type and addend deltas follow.
std::vector<std::uint8_t> encode_crel(const std::vector<RelocationSpec>& entries, bool with_addends) {
  // Finds how many low zero bits the offsets share. Starting from 8 caps the shift at 3, so it
  // fits in the header's two low bits. Offsets 4 and 12 give mask 12 and shift 2.
  std::uint32_t mask = 8;
  for (const auto& e : entries) mask |= e.offset;
  const int shift = std::countr_zero(mask);
  const int flag_bits = with_addends ? 3 : 2;
  std::vector<std::uint8_t> out;
  // Count, addend flag and shift share one number: two entries without addends at shift 2 give 2 *
  // 8 + 0 + 2 = 18.
  uleb(out, entries.size() * 8 + (with_addends ? 4 : 0) + static_cast<std::uint64_t>(shift));
  std::uint32_t offset = 0, symbol = 0, type = 0, addend = 0;
  for (const auto& e : entries) {
    // The shift loses nothing, as it drops only bits that are zero in every offset. With offsets 4
    // and 12 and shift 2, the deltas are 1 and 2.
    std::uint32_t delta = (e.offset - offset) >> shift;
    offset = e.offset;
    std::uint64_t flags = (e.symbol != symbol ? 1 : 0) | (e.type != type ? 2 : 0) |
                          (with_addends && static_cast<std::uint32_t>(e.addend) != addend ? 4 : 0);
    // Widened to 64 bits because a 32-bit delta moved up by the flag bits may no longer fit in 32.
    uleb(out, (static_cast<std::uint64_t>(delta) << flag_bits) | flags);
    if (flags & 1) {
      // The unsigned difference is read as signed, so going back to a lower symbol index yields a
      // small negative number.
      sleb(out, static_cast<std::int32_t>(e.symbol - symbol));
      symbol = e.symbol;
    }
    if (flags & 2) {
      sleb(out, static_cast<std::int32_t>(e.type - type));
      type = e.type;
    }
    if (flags & 4) {
      sleb(out, static_cast<std::int32_t>(static_cast<std::uint32_t>(e.addend) - addend));
      addend = static_cast<std::uint32_t>(e.addend);
    }
  }
  return out;
}

std::uint16_t ObjectBuilder::add_section(SectionSpec section) {
  sections_.push_back(std::move(section));
  return static_cast<std::uint16_t>(sections_.size());
}

// Symbols keep their insertion order, and ELF wants local ones first. Callers must therefore add
// all local symbols before any other, or the `sh_info` set in `finish` will not separate the two
// groups.
std::uint32_t ObjectBuilder::add_symbol(SymbolSpec symbol) {
  symbols_.push_back(std::move(symbol));
  return static_cast<std::uint32_t>(symbols_.size());
}

void ObjectBuilder::add_relocations(std::uint16_t target, RelocationFormat format,
                                    std::vector<RelocationSpec> entries) {
  relocations_.push_back(Relocations{target, format, std::move(entries)});
}

void ObjectBuilder::add_load_segment(std::uint16_t section, std::uint32_t address) {
  segments_.emplace_back(section, address);
}

std::vector<std::uint8_t> ObjectBuilder::finish() const {
  std::vector<SectionSpec> all = sections_;
  // Relocations alone also force a symbol table, since their sections link to it.
  const bool with_symbols = !symbols_.empty() || !relocations_.empty();
  // Computed ahead because relocation sections need it before the table exists. With three caller
  // sections and two relocation sections, the table gets index 6.
  const auto symtab_index =
      static_cast<std::uint32_t>(all.size() + relocations_.size() + 1);

  for (const auto& r : relocations_) {
    SectionSpec s;
    // `target` is an index from `add_section`; 0 or one beyond the caller's sections makes `at`
    // throw.
    const std::string& target_name = sections_.at(r.target - 1).name;
    s.link = symtab_index;
    s.info = r.target;
    s.alignment = 4;
    s.flags = SHF_INFO_LINK;
    switch (r.format) {
      case RelocationFormat::Rel:
        s.name = ".rel" + target_name;
        s.type = SHT_REL;
        s.entry_size = sizeof(Elf32_Rel);
        for (const auto& e : r.entries) {
          // This format has no addend field, so `e.addend` is not written; an addend has to be in
          // the target section's data already.
          append(s.data, Elf32_Rel{e.offset, ELF32_R_INFO(e.symbol, e.type)});
        }
        break;
      case RelocationFormat::Rela:
        s.name = ".rela" + target_name;
        s.type = SHT_RELA;
        s.entry_size = sizeof(Elf32_Rela);
        for (const auto& e : r.entries) {
          append(s.data, Elf32_Rela{e.offset, ELF32_R_INFO(e.symbol, e.type), e.addend});
        }
        break;
      case RelocationFormat::Crel: {
        s.name = ".crel" + target_name;
        s.type = SHT_CREL;
        s.alignment = 1;
        bool addends = false;
        // The addend flag covers the whole section, so a single nonzero addend turns it on for all
        // entries.
        for (const auto& e : r.entries) addends = addends || e.addend != 0;
        s.data = encode_crel(r.entries, addends);
        break;
      }
    }
    all.push_back(std::move(s));
  }

  if (with_symbols) {
    SectionSpec symtab = make_section(".symtab", SHT_SYMTAB, 0, 4);
    SectionSpec strtab = make_section(".strtab", SHT_STRTAB, 0, 1);
    // Offset 0 must be an empty text, because unnamed symbols use it as their name.
    strtab.data.push_back(0);
    symtab.entry_size = sizeof(Elf32_Sym);
    symtab.link = symtab_index + 1;
    append(symtab.data, Elf32_Sym{});
    std::uint32_t first_global = 0;
    for (std::size_t i = 0; i < symbols_.size(); ++i) {
      const auto& sym = symbols_[i];
      if (sym.binding != STB_LOCAL && first_global == 0) first_global = static_cast<std::uint32_t>(i + 1);
      std::uint32_t name = sym.name.empty() ? 0 : intern(strtab.data, sym.name);
      // Applied after interning, so the real name still enters the string table.
      if (sym.name_offset_override) name = *sym.name_offset_override;
      append(symtab.data, Elf32_Sym{name, sym.value, sym.size,
                                    static_cast<unsigned char>(ELF32_ST_INFO(sym.binding, sym.type)), 0,
                                    sym.section});
    }
    // `sh_info` is the index of the first non-local symbol, or the symbol count including the null
    // entry if there is none: three locals give 4.
    symtab.info = first_global == 0 ? static_cast<std::uint32_t>(symbols_.size() + 1) : first_global;
    all.push_back(std::move(symtab));
    all.push_back(std::move(strtab));
  }
  SectionSpec shstrtab = make_section(".shstrtab", SHT_STRTAB, 0, 1);
  // Added while still empty so that the loop below records its own name too; its data is filled in
  // afterwards.
  all.push_back(shstrtab);
  const std::size_t shstrtab_at = all.size() - 1;
  std::vector<std::uint8_t> names{0};
  std::vector<std::uint32_t> name_offsets;
  for (const auto& s : all) name_offsets.push_back(s.name.empty() ? 0 : intern(names, s.name));
  all[shstrtab_at].data = names;

  std::vector<std::uint8_t> out(sizeof(Elf32_Ehdr), 0);
  const std::size_t phoff = segments_.empty() ? 0 : out.size();
  out.resize(out.size() + segments_.size() * sizeof(Elf32_Phdr), 0);

  // One more than the sections, leaving header 0 as the null entry.
  std::vector<Elf32_Shdr> headers(all.size() + 1);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const SectionSpec& s = all[i];
    Elf32_Shdr& h = headers[i + 1];
    h.sh_name = name_offsets[i];
    h.sh_type = s.type;
    h.sh_flags = s.flags;
    h.sh_addralign = s.alignment;
    h.sh_link = s.link;
    h.sh_info = s.info;
    h.sh_entsize = s.entry_size;
    std::vector<std::uint8_t> bytes = s.data;
    if (s.compress) {
      std::vector<std::uint8_t> packed;
      // The compression header keeps the original size and alignment, while the section header
      // describes the packed bytes.
      append(packed, Elf32_Chdr{ELFCOMPRESS_ZLIB, static_cast<Elf32_Word>(s.data.size()), s.alignment});
      auto z = zlib_stored(s.data);
      packed.insert(packed.end(), z.begin(), z.end());
      bytes = std::move(packed);
      h.sh_flags |= SHF_COMPRESSED;
      h.sh_addralign = 4;
    }
    pad_to(out, std::max<std::uint32_t>(h.sh_addralign, 1));
    h.sh_offset = static_cast<Elf32_Off>(out.size());
    // Such a section occupies no file space; only its size is recorded.
    if (s.type == SHT_NOBITS) {
      h.sh_size = s.nobits_size;
    } else {
      h.sh_size = static_cast<Elf32_Word>(bytes.size());
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    // Changes the header only, not the bytes written. A load segment over this section takes the
    // forced size as well.
    if (s.size_override) h.sh_size = *s.size_override;
  }
  // A section that a load segment places lies at the segment's address, so
  // section and program headers tell the same story.
  for (const auto& [section, address] : segments_) headers.at(section).sh_addr = address;
  pad_to(out, 4);
  const std::size_t shoff = out.size();
  for (const auto& h : headers) append(out, h);

  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const auto [section, address] = segments_[i];
    const Elf32_Shdr& h = headers.at(section);
    Elf32_Phdr p{};
    p.p_type = PT_LOAD;
    p.p_offset = h.sh_offset;
    p.p_vaddr = address;
    p.p_paddr = address;
    p.p_filesz = h.sh_type == SHT_NOBITS ? 0 : h.sh_size;
    p.p_memsz = h.sh_size;
    p.p_flags = PF_R | PF_X;
    p.p_align = 4;
    // Fills the space reserved at `phoff`, now that section offsets and sizes are settled.
    put(out, phoff + i * sizeof(Elf32_Phdr), p);
  }

  Elf32_Ehdr e{};
  std::memcpy(e.e_ident, ELFMAG, SELFMAG);
  e.e_ident[EI_CLASS] = ELFCLASS32;
  e.e_ident[EI_DATA] = ELFDATA2LSB;
  e.e_ident[EI_VERSION] = EV_CURRENT;
  e.e_type = file_type;
  e.e_machine = machine;
  e.e_version = EV_CURRENT;
  e.e_entry = entry;
  e.e_phoff = static_cast<Elf32_Off>(phoff);
  e.e_shoff = static_cast<Elf32_Off>(shoff);
  e.e_ehsize = sizeof(Elf32_Ehdr);
  e.e_phentsize = segments_.empty() ? 0 : sizeof(Elf32_Phdr);
  e.e_phnum = static_cast<Elf32_Half>(segments_.size());
  e.e_shentsize = sizeof(Elf32_Shdr);
  e.e_shnum = static_cast<Elf32_Half>(headers.size());
  e.e_shstrndx = static_cast<Elf32_Half>(shstrtab_at + 1);
  put(out, 0, e);
  return out;
}

}  // namespace zur_sim::sdk
