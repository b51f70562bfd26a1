/*
 * Reads the JSON record the metadata tool wrote for a kernel and then holds the kernel's object
 * against it. The reader turns the file's bytes into a KernelMetadata, which the check takes
 * together with the object bytes and the expected target. The check compares targets first, then
 * collects the object's symbol names into two sets and compares each with its listed counterpart
 * in both directions. The first difference ends it with an error.
 */
#include "zur-elf/kernel_metadata.hpp"

#include <set>

#include <fmt/format.h>

#include "zur-common/json/reader.hpp"
#include "zur-elf/elf_object.hpp"
#include "zur-elf/file_bytes.hpp"

namespace zur_elf {
namespace {

namespace json = zur_common::json;

// The names stand in the same order as the members handed to read_fields below; keep the two lists
// in step.
constexpr json::Field kMetadataFields[] = {
    {"target"}, {"source"}, {"build_arguments"}, {"defined_symbols"}, {"undefined_symbols"}};

// The first name one set holds and the other lacks, if any.
const std::string* first_missing_from(const std::set<std::string>& from, const std::set<std::string>& in) {
  // Sets iterate in ascending order, so the same two sets give the same name on each run. The
  // pointer leads into `from` and is valid only while that set lives.
  for (const std::string& name : from) {
    if (!in.contains(name)) return &name;
  }
  return nullptr;
}

}  // namespace

std::expected<KernelMetadata, ElfError> read_kernel_metadata(const std::filesystem::path& metadata) {
  auto bytes = read_file_bytes(metadata);
  if (!bytes) return std::unexpected(bytes.error());
  // A view, not a copy: `bytes` has to outlive the parsing that reads through it.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto reader = json::Reader::parse(text);
  if (!reader) {
    return std::unexpected(ElfError::tool("zur-objdump metadata wrote no readable JSON: " + reader.error().message()));
  }
  KernelMetadata read;
  if (auto fields = reader->read_fields("struct KernelMetadata", kMetadataFields, read.target, read.source,
                                        read.build_arguments, read.defined_symbols, read.undefined_symbols);
      !fields) {
    return std::unexpected(ElfError::tool("zur-objdump metadata wrote no kernel metadata: " + fields.error().message()));
  }
  return read;
}

std::expected<void, ElfError> check_object_agrees(const KernelMetadata& metadata, std::span<const std::uint8_t> object,
                                                  std::string_view target) {
  // Compared before the object is parsed, as it needs only the two strings.
  if (metadata.target != target) {
    return std::unexpected(ElfError::tool(fmt::format("kernel metadata names target {} where {} was built",
                                                      zur_common::debug_string(metadata.target),
                                                      zur_common::debug_string(target))));
  }
  auto parsed = ElfObject::parse(object);
  if (!parsed) return std::unexpected(ElfError::object(parsed.error().message));
  auto symbols = parsed->symbols();
  if (!symbols) return std::unexpected(ElfError::object(symbols.error().message));
  // The metadata lists what the linker can see: global definitions, and the
  // names the object leaves for other objects to define.
  std::set<std::string> defined, undefined;
  for (const ElfSymbol& s : *symbols) {
    // Symbols without a name cannot be matched against a list of names.
    if (!s.name || s.name->empty()) continue;
    if (is_undefined(s)) {
      undefined.insert(*s.name);
    } else if (is_definition(s) && is_global(s)) {
      // Local definitions fall through both branches and are not compared.
      defined.insert(*s.name);
    }
  }
  // As sets, the lists lose their order and repeats, so a name listed twice counts once.
  const std::set<std::string> listed_defined(metadata.defined_symbols.begin(), metadata.defined_symbols.end());
  const std::set<std::string> listed_undefined(metadata.undefined_symbols.begin(), metadata.undefined_symbols.end());
  // Each pair is compared both ways, since one direction alone would miss extra names. With a and
  // b listed but b and c defined, this call finds a and the error names it; c is not reported.
  if (const std::string* name = first_missing_from(listed_defined, defined)) {
    return std::unexpected(
        ElfError::tool(fmt::format("kernel object does not define symbol {} that its metadata lists", *name)));
  }
  if (const std::string* name = first_missing_from(defined, listed_defined)) {
    return std::unexpected(
        ElfError::tool(fmt::format("kernel object defines symbol {} that its metadata does not list", *name)));
  }
  if (const std::string* name = first_missing_from(listed_undefined, undefined)) {
    return std::unexpected(ElfError::tool(
        fmt::format("kernel object does not leave symbol {} undefined as its metadata lists", *name)));
  }
  if (const std::string* name = first_missing_from(undefined, listed_undefined)) {
    return std::unexpected(ElfError::tool(
        fmt::format("kernel object leaves symbol {} undefined that its metadata does not list", *name)));
  }
  return {};
}

}  // namespace zur_elf
