/*
 * Decodes a native entry out of tile memory and answers queries on its build arguments.
 * read_native_entry checks the marker word, follows the two addresses stored behind it and reads
 * every text through read_native_text. The first descriptor text becomes the source and the rest
 * become the arguments, which define scans afresh on each query. An unreadable address, or a text
 * with no NUL within the limit, gives nullopt rather than a partly filled entry.
 */
#include "zur-sim/device/natives/kernels/build_descriptor.hpp"

#include <charconv>

#include "zur-sim/device/instruction.hpp"

namespace zur_sim::device::natives::kernels {
namespace {

// Texts longer than this are not texts the stand-in compiler wrote.
constexpr std::uint32_t kMaxTextBytes = 4096;
// A descriptor never holds more arguments than this; a longer one is garbage.
constexpr std::size_t kMaxDescriptorTexts = 256;

}  // namespace

std::optional<std::string> BuildDescriptor::define(std::string_view name) const {
  // The last definition of `name`: the argument and where its value starts.
  const std::string* last = nullptr;
  std::size_t value_at = 0;
  for (const std::string& argument : arguments) {
    std::string_view text(argument);
    if (!text.starts_with("-D") || !text.substr(2).starts_with(name)) continue;
    const std::size_t end = 2 + name.size();
    // The name has to end here, at '=' or at the end of the argument; otherwise a query for ROWS
    // would also match "-DROWS_MAX=4".
    if (text.size() == end || text[end] == '=') {
      last = &argument;
      value_at = end + 1;
    }
  }
  if (!last) return std::nullopt;
  // A bare "-DNAME" defines NAME as 1, as on a compiler command line.
  if (value_at > last->size()) return std::optional<std::string>(std::in_place, 1, '1');
  // "-DNAME=" leaves value_at equal to the size, for which substr returns an empty text; only the
  // bare form lies one past that, where substr would throw.
  return last->substr(value_at);
}

std::optional<std::uint32_t> BuildDescriptor::define_u32(std::string_view name) const {
  auto text = define(name);
  if (!text || text->empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value, 10);
  // The digits must fill the whole text, so "16u", "-1" and 4294967296 all give nullopt.
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::string_view BuildDescriptor::source_stem() const {
  std::string_view stem(source);
  if (auto dot = stem.rfind('.'); dot != std::string_view::npos) stem = stem.substr(0, dot);
  return stem;
}

std::optional<std::string> read_native_text(const TileMemory& memory, std::uint32_t address, std::uint32_t limit) {
  std::string text;
  // The bound is inclusive because the NUL may follow `limit` text bytes.
  for (std::uint32_t i = 0; i <= limit; ++i) {
    // Comparing by subtraction first means address + i is formed only once it is known to stay
    // below kEnd.
    if (address > TileMemory::kEnd - 1 - i || !TileMemory::contains(address + i, 1)) return std::nullopt;
    std::uint8_t byte = 0;
    memory.read(address + i, std::span(&byte, 1));
    if (byte == 0) return text;
    text.push_back(static_cast<char>(byte));
  }
  return std::nullopt;
}

std::optional<NativeEntry> read_native_entry(const TileMemory& memory, std::uint32_t address) {
  auto marker = memory.load32(address);
  if (!marker || *marker != kNativeEntryMarker) return std::nullopt;
  auto name_at = memory.load32(address + 4);
  auto descriptor_at = memory.load32(address + 8);
  if (!name_at || !descriptor_at) return std::nullopt;
  NativeEntry entry{address, {}, {}};
  auto name = read_native_text(memory, *name_at, kMaxTextBytes);
  if (!name) return std::nullopt;
  entry.name = std::move(*name);

  std::uint32_t at = *descriptor_at;
  std::vector<std::string> texts;
  while (true) {
    // At 256 texts one more read is still allowed, to find the empty text that ends the list; a
    // 257th text fails here.
    if (texts.size() > kMaxDescriptorTexts) return std::nullopt;
    auto text = read_native_text(memory, at, kMaxTextBytes);
    if (!text) return std::nullopt;
    if (text->empty()) break;
    // The size is taken before the move below; a text "ab" at 100 puts the next one at 103.
    at += static_cast<std::uint32_t>(text->size()) + 1;
    texts.push_back(std::move(*text));
  }
  // The source is mandatory, and begin() + 1 below needs at least one text.
  if (texts.empty()) return std::nullopt;
  entry.descriptor.source = std::move(texts.front());
  entry.descriptor.arguments.assign(std::make_move_iterator(texts.begin() + 1), std::make_move_iterator(texts.end()));
  return entry;
}

}  // namespace zur_sim::device::natives::kernels
