// Fuzz target of the ELF object readers: the bytes summarised as a kernel
// check does, then linked after the stand-in device runtime with every symbol
// the object defines retained, as a package build links kernel objects. That
// drives the section, symbol and relocation readers (REL, RELA, CREL) and the
// compressed-section reader.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "zur-codegen/emit/runtime_routines.hpp"
#include "zur-elf/link.hpp"
#include "zur-elf/object_summary.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"
#include "zur-sim/sdk/zurcc_command.hpp"

namespace {

struct Runtime {
  std::vector<std::uint8_t> object;
  std::map<std::string, std::uint32_t> absolute_symbols;
};

// The device runtime compiled once per process by the stand-in compiler, and
// an address for each symbol it leaves to the package build.
const Runtime& runtime() {
  static const Runtime built = [] {
    zur_sim::sdk::ZurccCommand command;
    command.target = zur_sim::sdk::kZurTarget;
    command.source = ZUR_FUZZ_SOURCE_DIR "/device/static_runtime.S";
    auto archive = zur_sim::sdk::compile(command);
    if (!archive) zur_fuzz::fail("compiling the device runtime: " + archive.error());
    Runtime r;
    r.object = std::move(archive->object);
    auto summary = zur_elf::inspect_object(r.object);
    if (!summary) zur_fuzz::fail("summarising the device runtime: " + summary.error().message());
    std::uint32_t address = zur_package::TILE_MEMORY_BASE + 0x40000;
    for (const auto& name : summary->undefined_symbols) {
      r.absolute_symbols.emplace(name, address);
      address += 0x40;
    }
    return r;
  }();
  return built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Runtime& base = runtime();
  auto bytes = zur_fuzz::as_bytes(data, size);
  auto summary = zur_elf::inspect_object(bytes);
  if (!summary) {
    zur_fuzz::check(!summary.error().message().empty(), "an error without a message");
  } else {
    zur_fuzz::check(summary->architecture == "ZUR", "a summary of another architecture");
  }

  zur_elf::LinkOptions options;
  options.regions = {{zur_package::LOW_EXECUTABLE_REGION.start, zur_package::LOW_EXECUTABLE_REGION.end},
                     {zur_package::CODE_BASE, zur_package::EXECUTABLE_END}};
  options.entry = std::string(zur_codegen::emit::RUNTIME_START_ROUTINE);
  if (summary) options.retained_symbols = summary->defined_symbols;
  options.absolute_symbols = base.absolute_symbols;
  options.relocation_base = zur_package::TILE_MEMORY_BASE;
  std::vector<std::vector<std::uint8_t>> objects{base.object, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  auto image = zur_elf::link(objects, options);
  if (!image) {
    zur_fuzz::check(!image.error().message().empty(), "an error without a message");
    return 0;
  }
  for (const auto& segment : image->segments) {
    zur_fuzz::check(segment.offset <= image->bytes.size() && segment.size <= image->bytes.size() - segment.offset,
                    "a linked segment outside the image bytes");
  }
  return 0;
}
