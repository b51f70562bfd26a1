/*
 * Does a static link in two halves. The first parses the objects, follows relocations from the
 * entry and retained symbols to find the sections to keep, gives those sections addresses and
 * image offsets, copies their bytes and reduces their relocations to targets or still undefined
 * names. The second copies that state, adds the caller's absolute symbols, patches the bytes and
 * looks up the entry address. Sections are identified throughout by object index and section
 * index, so the object order must stay the same from parsing to relocation.
 */
#include "zur-elf/prepared_link.hpp"

#include <elf.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "zur-common/checked.hpp"
#include "zur-common/log.hpp"
#include "zur-elf/elf_object.hpp"
#include "zur-elf/relocation.hpp"

namespace zur_elf {
namespace {

constexpr const char* kTarget = "zur_elf";

using SectionKey = std::pair<std::size_t, std::uint32_t>;  // (object index, section index)
using Region = std::pair<std::uint32_t, std::uint32_t>;

// A kept section's place, both in the image bytes (`offset`) and on the tile (`address`). The two
// advance together within a region but part when placement moves to another region, because the
// space between regions takes no image bytes.
struct PlacedSection {
  std::size_t object = 0;
  std::uint32_t section = 0;
  std::size_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t address = 0;
};

ElfError object_error(const ObjectReadError& e) { return ElfError::object(e.message); }

std::string hex(std::uint32_t v) { return fmt::format("0x{:x}", v); }

// How errors name an object: by the origin the caller gave it, else by its place.
std::string object_name(const LinkOptions& options, std::size_t object) {
  // The origin list may be empty or shorter than the object list; objects beyond its end are named
  // by index.
  if (object < options.object_origins.size()) return options.object_origins[object];
  return fmt::format("object {}", object);
}

// Without origins the two objects are left unnamed, as their places alone
// would tell the reader little.
ElfError duplicate_symbol(const std::string& name, std::size_t first, std::size_t second, const LinkOptions& options) {
  if (options.object_origins.empty()) return ElfError::link(fmt::format("duplicate symbol {}", name));
  // One object can hold the same name twice; naming it once reads better than "in X and X".
  if (first == second) {
    return ElfError::link(fmt::format("duplicate symbol {} in {}", name, object_name(options, first)));
  }
  return ElfError::link(
      fmt::format("duplicate symbol {} in {} and {}", name, object_name(options, first), object_name(options, second)));
}

// Also reports a missing entry symbol, since the entry is looked up as a root like the retained
// names. The definer is only a hint for the message and does not affect the search.
ElfError missing_retained_symbol(const std::string& name, const LinkOptions& options) {
  auto definer = options.expected_definers.find(name);
  if (definer == options.expected_definers.end()) {
    return ElfError::link(fmt::format("missing retained symbol {}", name));
  }
  return ElfError::link(
      fmt::format("missing retained symbol {}, which {} should define", name, object_name(options, definer->second)));
}

std::optional<std::uint64_t> align_up(std::uint64_t value, std::uint64_t alignment) {
  // Rounds up to a multiple of `alignment`, which must not be zero: 0x1001 at 16 gives 0x1010. The
  // 128-bit sum cannot wrap. A result beyond 32 bits gives nothing: 0xFFFFFFF9 at 8 would be
  // 0x100000000.
  unsigned __int128 r = (static_cast<unsigned __int128>(value) + alignment - 1) / alignment * alignment;
  if (r > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(r);
}

// Every global definition located in a section, over all objects.
std::expected<std::unordered_map<std::string, SectionKey>, ElfError> global_definitions(std::vector<ElfObject>& objects,
                                                                                        const LinkOptions& options) {
  std::unordered_map<std::string, SectionKey> table;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    auto symbols = objects[i].symbols();
    if (!symbols) return std::unexpected(object_error(symbols.error()));
    for (const ElfSymbol& s : *symbols) {
      // Absolute symbols are passed over because they lead to no section that could be kept;
      // symbol_table picks up the global ones later.
      if (!is_definition(s) || !is_global(s) || s.section_class.kind != SectionClass::Kind::Section || !s.name) {
        continue;
      }
      auto [defined, fresh] = table.emplace(*s.name, SectionKey{i, s.section_class.section});
      // A name may have one global definition over the whole link. The table still holds the
      // first, so the error can name both objects.
      if (!fresh) return std::unexpected(duplicate_symbol(*s.name, defined->second.first, i, options));
    }
  }
  return table;
}

// The sections reachable through relocations from the entry and the retained names.
std::expected<std::set<SectionKey>, ElfError> reachable_sections(
    std::vector<ElfObject>& objects, const std::unordered_map<std::string, SectionKey>& globals,
    const LinkOptions& options) {
  std::vector<SectionKey> stack;
  // The roots are pointers into `options`, which outlives this call. The entry stands first, so
  // its absence is reported before that of a retained name.
  std::vector<const std::string*> roots{&options.entry};
  for (const auto& name : options.retained_symbols) roots.push_back(&name);
  for (const std::string* root : roots) {
    auto it = globals.find(*root);
    // A root must be defined in a section of some object. An absolute symbol of the same name does
    // not count, as `globals` holds only section definitions.
    if (it == globals.end()) return std::unexpected(missing_retained_symbol(*root, options));
    stack.push_back(it->second);
  }
  std::set<SectionKey> reachable;
  while (!stack.empty()) {
    SectionKey key = stack.back();
    stack.pop_back();
    // A section already visited is skipped. This ends cycles, such as two functions that call each
    // other, and reads the relocations of each section once.
    if (!reachable.insert(key).second) continue;
    ElfObject& object = objects[key.first];
    auto relocations = object.relocations(key.second);
    if (!relocations) return std::unexpected(object_error(relocations.error()));
    for (const ElfRelocation& r : *relocations) {
      // Without a symbol there is no section to follow. If the section is placed, prepare_target
      // rejects this relocation later.
      if (!r.symbol) continue;
      auto symbol = object.symbol(*r.symbol);
      if (!symbol) return std::unexpected(object_error(symbol.error()));
      const ElfSymbol& s = **symbol;
      // The symbol lies in a section of the same object, so its index is enough. This also covers
      // local symbols, which `globals` does not hold.
      if (s.section_class.kind == SectionClass::Kind::Section) {
        stack.emplace_back(key.first, s.section_class.section);
        continue;
      }
      if (!s.name) return std::unexpected(ElfError::object(fmt::format("invalid name of symbol {}", s.index)));
      auto it = globals.find(*s.name);
      // A name that no object defines is no error yet, as the caller's absolute symbols may supply
      // it in link_with. Conversely, a section found here is kept even if an absolute symbol will
      // replace its name.
      if (it != globals.end()) stack.push_back(it->second);
    }
  }
  return reachable;
}

std::string fit_failure(const ElfSection& s, std::uint64_t alignment, const std::vector<Region>& regions,
                        std::uint64_t image_size) {
  // Summed in 64 bits, since several regions together can exceed 32; the message caps the total at
  // 0xFFFFFFFF.
  std::uint64_t total = 0;
  for (const auto& [start, end] : regions) total += end - start;
  return fmt::format(
      "retained section {} ({} bytes, alignment {}) cannot fit executable regions {} ({} bytes total, {} image bytes "
      "already placed)",
      s.name.value_or("?"), s.size, alignment, zur_common::debug_string(regions),
      zur_common::saturating_cast<std::uint32_t>(total), image_size);
}

// First fit in input order with a cursor that only moves forward.
std::expected<std::vector<PlacedSection>, ElfError> place_sections(std::vector<ElfObject>& objects,
                                                                   const std::set<SectionKey>& reachable,
                                                                   const std::vector<Region>& regions,
                                                                   std::uint64_t& image_size) {
  std::vector<PlacedSection> placed;
  // Needs at least one region, sorted and with start below end; prepare sees to this. The cursor
  // is the tile address just past the last placed section.
  std::uint64_t cursor = regions.front().first;
  std::size_t region = 0;
  image_size = 0;
  const ElfError overflow = ElfError::link("image size overflow");
  for (std::size_t i = 0; i < objects.size(); ++i) {
    for (const ElfSection& s : objects[i].sections()) {
      // A reachable section that is empty or not placeable gets no entry. Its symbols are then
      // missing from the symbol table, and a relocation against it fails as referring to a
      // discarded section.
      if (!reachable.contains({i, s.index}) || !is_placeable(s) || s.size == 0) continue;
      // ELF gives alignments 0 and 1 the same meaning, no constraint; 0 would also divide by zero
      // in align_up.
      const std::uint64_t alignment = s.alignment == 0 ? 1 : s.alignment;
      if (!std::has_single_bit(alignment)) return std::unexpected(ElfError::link("non-power-of-two section alignment"));
      auto candidate = align_up(std::max<std::uint64_t>(cursor, regions[region].first), alignment);
      if (!candidate) return std::unexpected(ElfError::link("aligned address overflow"));
      if (s.size > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(ElfError::link("section size exceeds address space"));
      }
      const auto size = static_cast<std::uint32_t>(s.size);
      // The end is exclusive, so a section may finish exactly at the region's end. An end that
      // overflows 32 bits counts as not fitting.
      auto fits = [&](std::uint64_t at) {
        auto end = zur_common::checked_add(static_cast<std::uint32_t>(at), size);
        return end && *end <= regions[region].second;
      };
      bool moved = false;
      while (!fits(*candidate)) {
        // A region once left is not tried again, so a later, smaller section does not fill the
        // space behind. This keeps addresses rising in input order when the regions do not
        // overlap.
        if (++region == regions.size()) {
          return std::unexpected(ElfError::link(fit_failure(s, alignment, regions, image_size)));
        }
        candidate = align_up(regions[region].first, alignment);
        if (!candidate) return std::unexpected(ElfError::link("aligned address overflow"));
        moved = true;
      }
      // Only a gap within one region becomes image bytes. With regions [0x100, 0x110) and [0x200,
      // 0x300) and 10 bytes placed, the cursor is 0x10A. Four more bytes aligned to 4 go to 0x10C,
      // and the gap of 2 makes their offset 12. Eight bytes would end at 0x114, so they go to
      // 0x200 with offset 10.
      if (!moved) {
        auto grown = zur_common::checked_add(image_size, *candidate - cursor);
        if (!grown) return std::unexpected(overflow);
        image_size = *grown;
      }
      // The offset is the image size before the section's own bytes are added, so this has to come
      // before the next step.
      placed.push_back(PlacedSection{i, s.index, static_cast<std::size_t>(image_size), s.size,
                                     static_cast<std::uint32_t>(*candidate)});
      auto grown = zur_common::checked_add(image_size, s.size);
      if (!grown) return std::unexpected(overflow);
      image_size = *grown;
      cursor = *candidate + size;
    }
  }
  return placed;
}

// Null means that the section has no place in the image: it was not reachable, not placeable or
// empty.
const PlacedSection* find_placed(const std::vector<PlacedSection>& placed, std::size_t object, std::uint32_t section) {
  for (const auto& p : placed) {
    if (p.object == object && p.section == section) return &p;
  }
  return nullptr;
}

// The objects' own symbols: every named definition in a placed section and
// every global absolute symbol.
std::expected<std::map<std::string, std::uint32_t>, ElfError> symbol_table(std::vector<ElfObject>& objects,
                                                                           const std::vector<PlacedSection>& placed,
                                                                           const LinkOptions& options) {
  std::map<std::string, std::uint32_t> table;
  // The object of each name in `table`, kept only when errors can name objects.
  std::unordered_map<std::string, std::size_t> definer;
  const bool named = !options.object_origins.empty();
  for (std::size_t i = 0; i < objects.size(); ++i) {
    auto symbols = objects[i].symbols();
    if (!symbols) return std::unexpected(object_error(symbols.error()));
    for (const ElfSymbol& s : *symbols) {
      const bool absolute = s.section_class.kind == SectionClass::Kind::Absolute;
      // Absolute symbols are let through whatever is_definition says of them.
      if (!is_definition(s) && !absolute) continue;
      if (!s.name || s.name->empty()) continue;
      std::uint32_t address = 0;
      if (absolute) {
        // A local absolute symbol is private to its object and stays out of the shared table.
        if (!is_global(s)) continue;
        auto value = zur_common::checked_cast<std::uint32_t>(s.value);
        if (!value) return std::unexpected(ElfError::link("absolute symbol value overflow"));
        address = *value;
      } else if (s.section_class.kind == SectionClass::Kind::Section) {
        const PlacedSection* p = find_placed(placed, i, s.section_class.section);
        // Symbols of sections that were not placed have no address and are left out without an
        // error.
        if (p == nullptr) continue;
        auto value = zur_common::checked_cast<std::uint32_t>(s.value);
        // The symbol's value is an offset into its section: value 0x10 in a section placed at
        // 0x200 gives 0x210. Both the value and the sum must fit 32 bits.
        auto sum = value ? zur_common::checked_add(p->address, *value) : std::nullopt;
        if (!sum) return std::unexpected(ElfError::link("symbol address overflow"));
        address = *sum;
      } else {
        continue;
      }
      // Names must be unique over the placed sections and global absolutes together, local section
      // symbols included.
      if (!table.emplace(*s.name, address).second) {
        // When `named` is set, each name in `table` also has an entry in `definer`, so the lookup
        // with at() succeeds.
        return std::unexpected(duplicate_symbol(*s.name, named ? definer.at(*s.name) : i, i, options));
      }
      if (named) definer.emplace(*s.name, i);
    }
  }
  return table;
}

// The target of one relocation entry as far as the objects decide it: its
// address S, or the undefined name to look up once the caller's absolute
// symbols are known.
std::expected<PreparedLink::Relocation, ElfError> prepare_target(ElfObject& object, std::size_t object_index,
                                                                 const ElfRelocation& r,
                                                                 const std::vector<PlacedSection>& placed) {
  // The offset stays empty here; prepare_relocations fills it in from the section's place.
  PreparedLink::Relocation prepared{
      .offset = std::nullopt, .type = r.type, .addend = r.addend, .target = 0, .undefined = std::nullopt};
  if (!r.symbol) return std::unexpected(ElfError::link("unsupported relocation target Absolute"));
  auto symbol = object.symbol(*r.symbol);
  if (!symbol) return std::unexpected(object_error(symbol.error()));
  const ElfSymbol& s = **symbol;
  switch (s.section_class.kind) {
    case SectionClass::Kind::Undefined:
      if (!s.name) return std::unexpected(ElfError::link("undefined symbol ?"));
      // Only the name is kept, even if another object defines it, because an absolute symbol given
      // to link_with takes precedence over that definition.
      prepared.undefined = *s.name;
      return prepared;
    case SectionClass::Kind::Absolute:
      prepared.target = s.value;
      return prepared;
    // A symbol defined in the relocation's own object is bound to its section here. An absolute
    // symbol of the same name changes the final symbol table but not this target.
    case SectionClass::Kind::Section: {
      const PlacedSection* p = find_placed(placed, object_index, s.section_class.section);
      // reachable_sections followed this same relocation, so a section missing here is one that
      // place_sections left out as empty or not placeable.
      if (p == nullptr) return std::unexpected(ElfError::link("symbol refers to discarded section"));
      auto sum = zur_common::checked_add<std::uint64_t>(p->address, s.value);
      if (!sum) return std::unexpected(ElfError::link("relocation value overflow"));
      prepared.target = *sum;
      return prepared;
    }
    default:
      return std::unexpected(ElfError::link("relocation symbol has no section"));
  }
}

// Every relocation of the placed sections in the order the link applies
// them, up to the first one whose target fails: every link fails there at
// the latest, though one of an earlier relocation may come first.
std::vector<PreparedLink::Relocation> prepare_relocations(std::vector<ElfObject>& objects,
                                                          const std::vector<PlacedSection>& placed,
                                                          std::optional<ElfError>& failure) {
  std::vector<PreparedLink::Relocation> prepared;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    for (const ElfSection& section : objects[i].sections()) {
      const PlacedSection* p = find_placed(placed, i, section.index);
      if (p == nullptr) continue;
      auto relocations = objects[i].relocations(section.index);
      if (!relocations) {
        // The relocations gathered so far are still returned, because link_with applies them
        // before it reports this failure.
        failure = object_error(relocations.error());
        return prepared;
      }
      for (const ElfRelocation& r : *relocations) {
        auto target = prepare_target(objects[i], i, r, placed);
        if (!target) {
          failure = std::move(target.error());
          return prepared;
        }
        // The relocation's offset counts from the start of its section; adding the section's image
        // offset gives the position in the image bytes. If the sum cannot be represented the
        // offset stays empty, and apply_relocations reports it only after the checks of the symbol
        // and value, which keeps the order of errors.
        auto offset = zur_common::checked_add<std::uint64_t>(p->offset, r.offset);
        if (offset && *offset <= std::numeric_limits<std::size_t>::max()) {
          target->offset = static_cast<std::size_t>(*offset);
        }
        prepared.push_back(std::move(*target));
      }
    }
  }
  return prepared;
}

// The address of `name` once the caller's absolute symbols replace the
// objects' own of the same name.
std::optional<std::uint32_t> resolve(const std::string& name, const std::map<std::string, std::uint32_t>& absolute,
                                     const std::map<std::string, std::uint32_t>& objects) {
  if (auto it = absolute.find(name); it != absolute.end()) return it->second;
  if (auto it = objects.find(name); it != objects.end()) return it->second;
  return std::nullopt;
}

std::expected<void, ElfError> apply_relocations(std::span<const PreparedLink::Relocation> relocations,
                                                const std::map<std::string, std::uint32_t>& absolute,
                                                const std::map<std::string, std::uint32_t>& objects,
                                                std::vector<std::uint8_t>& bytes, std::uint32_t base) {
  // Stops at the first failure with earlier relocations already written into `bytes`. The caller
  // therefore passes its own copy and drops it on error.
  for (const PreparedLink::Relocation& r : relocations) {
    std::uint64_t s = r.target;
    if (r.undefined) {
      const std::optional<std::uint32_t> address = resolve(*r.undefined, absolute, objects);
      if (!address) return std::unexpected(ElfError::link(fmt::format("undefined symbol {}", *r.undefined)));
      s = *address;
    }
    // Signed arithmetic lets a negative addend work: target 0x1000 with addend -4 gives 0xFFC.
    // Target 0 with the same addend gives -4, which is refused below.
    auto signed_s = zur_common::checked_cast<std::int64_t>(s);
    auto value = signed_s ? zur_common::checked_add(*signed_s, r.addend) : std::nullopt;
    if (!value) return std::unexpected(ElfError::link("relocation value overflow"));
    if (*value < 0) return std::unexpected(ElfError::link("negative relocation value"));
    if (!r.offset) return std::unexpected(ElfError::link("relocation offset overflow"));
    auto applied = apply_relocation(bytes, *r.offset, r.type, static_cast<std::uint64_t>(*value), base);
    if (!applied) return std::unexpected(applied.error());
  }
  return {};
}

// Contiguous runs of placed sections; alignment gaps split them.
std::vector<LinkedSegment> segments_of(const std::vector<PlacedSection>& placed) {
  std::vector<LinkedSegment> segments;
  for (const auto& p : placed) {
    if (!segments.empty()) {
      LinkedSegment& last = segments.back();
      // Both address and offset must continue. A gap within a region breaks both, and its padding
      // belongs to no segment; a jump to a distant region breaks only the address. Sections that
      // meet exactly at the border of two adjoining regions merge.
      if (p.address == last.address + last.size && p.offset == last.offset + last.size) {
        last.size += static_cast<std::size_t>(p.size);
        continue;
      }
    }
    segments.push_back(LinkedSegment{p.offset, static_cast<std::size_t>(p.size), p.address});
  }
  return segments;
}

}  // namespace

std::expected<PreparedLink, ElfError> PreparedLink::prepare(std::span<const std::vector<std::uint8_t>> buffers,
                                                            const LinkOptions& options) {
  using zur_common::log::field;
  using zur_common::log::field_raw;
  ZUR_LOG(Debug, kTarget, "linking tile image", field("objects", buffers.size()),
          field_raw("relocation_base", hex(options.relocation_base)), field("regions", options.regions),
          field("entry", options.entry));

  // The position in this vector is the object index that section keys, placements and error
  // messages use, so it must match the order of `buffers`.
  std::vector<ElfObject> objects;
  objects.reserve(buffers.size());
  for (const auto& buffer : buffers) {
    auto object = ElfObject::parse(buffer);
    if (!object) return std::unexpected(object_error(object.error()));
    objects.push_back(std::move(*object));
  }

  auto globals = global_definitions(objects, options);
  if (!globals) return std::unexpected(globals.error());
  auto reachable = reachable_sections(objects, *globals, options);
  if (!reachable) return std::unexpected(reachable.error());
  ZUR_LOG(Debug, kTarget, "retained reachable sections", field("sections", reachable->size()));

  std::vector<Region> regions = options.regions;
  // The end is exclusive, so the default region leaves out the last address. A relocation base of
  // 0xFFFFFFFF gives an empty region, which the check below refuses.
  if (regions.empty()) regions.emplace_back(options.relocation_base, std::numeric_limits<std::uint32_t>::max());
  // Placement fills the regions in this order, so the lowest start comes first whatever order the
  // caller used.
  std::sort(regions.begin(), regions.end());
  for (const auto& [start, end] : regions) {
    // Placement and the totals in fit_failure rely on this: `end - start` would wrap if the end
    // lay below the start.
    if (start >= end) return std::unexpected(ElfError::link("invalid executable region"));
  }

  std::uint64_t image_size = 0;
  auto placed = place_sections(objects, *reachable, regions, image_size);
  if (!placed) return std::unexpected(placed.error());

  PreparedLink prepared;
  prepared.relocation_base_ = options.relocation_base;
  prepared.entry_ = options.entry;
  // Zeros serve as the contents of alignment gaps and of SHT_NOBITS sections, which occupy image
  // bytes but have no data to copy.
  prepared.bytes_.assign(static_cast<std::size_t>(image_size), 0);
  for (const PlacedSection& p : *placed) {
    const ElfSection* section = objects[p.object].section(p.section);
    if (section->type == SHT_NOBITS) continue;
    auto contents = objects[p.object].contents(p.section);
    if (!contents) return std::unexpected(object_error(contents.error()));
    // Space was reserved by the header's size; longer contents would run into the next section or
    // past the end of the image.
    if (contents->size() != p.size) return std::unexpected(ElfError::link("section data size mismatch"));
    std::copy(contents->begin(), contents->end(), prepared.bytes_.begin() + static_cast<std::ptrdiff_t>(p.offset));
  }

  auto symbols = symbol_table(objects, *placed, options);
  if (!symbols) return std::unexpected(symbols.error());
  prepared.symbols_ = std::move(*symbols);
  // A failure here does not end prepare. It is stored for link_with, where an earlier relocation
  // may fail first, for instance on an undefined symbol.
  prepared.relocations_ = prepare_relocations(objects, *placed, prepared.relocation_failure_);
  prepared.segments_ = segments_of(*placed);
  return prepared;
}

std::expected<LinkedImage, ElfError> PreparedLink::link_with(
    const std::map<std::string, std::uint32_t>& absolute_symbols) const {
  using zur_common::log::field;
  using zur_common::log::field_raw;
  LinkedImage image;
  image.relocation_base = relocation_base_;
  // The bytes and symbols are copied and the prepared state stays unchanged, so one preparation
  // can serve several calls with different absolute symbols.
  image.bytes = bytes_;
  image.symbols = symbols_;
  // Assignment, not insertion: the caller's value replaces an object's symbol of the same name.
  for (const auto& [name, value] : absolute_symbols) image.symbols[name] = value;
  ZUR_LOG(Debug, kTarget, "resolved linked symbols", field("symbols", image.symbols));

  // Takes the two symbol maps apart rather than the merged one; resolve applies the same
  // precedence.
  auto relocated = apply_relocations(relocations_, absolute_symbols, symbols_, image.bytes, relocation_base_);
  if (!relocated) return std::unexpected(relocated.error());
  // Must follow the relocations above, which come before the failed one in link order, so that
  // their errors are reported first.
  if (relocation_failure_) return std::unexpected(*relocation_failure_);

  // Looked up in the merged table, so an absolute symbol with the entry's name sets the entry
  // address, although prepare still required an object to define that name.
  auto entry = image.symbols.find(entry_);
  if (entry == image.symbols.end()) {
    return std::unexpected(ElfError::link(fmt::format("missing entry symbol {}", entry_)));
  }
  image.entry = entry->second;
  image.segments = segments_;
  ZUR_LOG(Debug, kTarget, "tile image linked", field("bytes", image.bytes.size()),
          field("symbols", image.symbols.size()), field_raw("entry", hex(image.entry)));
  return image;
}

}  // namespace zur_elf
