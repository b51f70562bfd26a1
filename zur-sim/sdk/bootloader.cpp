/*
 * Builds the image by hand as four code words followed by the texts that two of them point to,
 * then wraps it as one section and one load segment. Nothing relocates the result, so the words
 * already hold final addresses.
 */
#include "zur-sim/sdk/bootloader.hpp"

#include <elf.h>

#include <string>

#include "zur-sim/sdk/native_entry.hpp"
#include "zur-sim/sdk/object_builder.hpp"

namespace zur_sim::sdk {
namespace {

void put_word(std::vector<std::uint8_t>& out, std::uint32_t w) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
}

void put_text(std::vector<std::uint8_t>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

}  // namespace

std::vector<std::uint8_t> build_bootloader() {
  constexpr std::uint32_t kReturn = 0x43A00000;
  const std::string name = kBootloaderEntryName;
  const std::string file = "tile_bootloader_cc_zur21.elf";
  // Header words and the return word come first, the texts right behind them.
  const std::uint32_t name_at = kBootloaderAddress + 4 * (kNativeEntryHeaderWords + 1);
  // The name starts 16 bytes in, at 0x4C010. Its 15 characters and NUL take 16 more, so the
  // descriptor lies at 0x4C020.
  const auto descriptor_at = static_cast<std::uint32_t>(name_at + name.size() + 1);
  std::vector<std::uint8_t> code;
  put_word(code, kNativeEntryMarker);
  put_word(code, name_at);
  put_word(code, descriptor_at);
  put_word(code, kReturn);
  put_text(code, name);
  put_text(code, file);
  // The empty text that ends the descriptor list, which here holds only the file name.
  code.push_back(0);
  while (code.size() % 4 != 0) code.push_back(0);

  ObjectBuilder b;
  b.file_type = ET_EXEC;
  b.entry = kBootloaderAddress;
  const std::uint16_t text =
      b.add_section(make_section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 4, std::move(code)));
  b.add_load_segment(text, kBootloaderAddress);
  return b.finish();
}

}  // namespace zur_sim::sdk
