// Small packages built by hand for the executing tier: the device runtime
// compiled from device/static_runtime.S by the stand-in compiler and linked by
// the linker, a boot segment jumping to its start, and hand-encoded programs
// from the generated code's templates. Shared by the tests and the benchmarks.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "zur-elf/link.hpp"
#include "zur-package/application.hpp"
#include "zur-sim/sdk/zurcc_command.hpp"

// The source tree holding device/static_runtime.S.
#ifndef ZUR_HAND_PACKAGE_SOURCE_DIR
#define ZUR_HAND_PACKAGE_SOURCE_DIR ZUR_TEST_SOURCE_DIR
#endif

namespace zur_sim::device::testing {

inline constexpr std::uint32_t kCodeAddress = 0x5C000;
inline constexpr std::uint32_t kCompletionWord = 0x58000;

// Every routine of the runtime source, kept by the link.
inline const std::vector<std::string>& runtime_routines() {
  static const std::vector<std::string> names{
      "tarnwick_static_complete",     "tarnwick_static_worker_barrier", "tarnwick_static_patch_row",
      "static_patch_repeat_tables",   "static_patch_repeat_arithmetic", "tarnwick_static_sample_cycle",
      "tarnwick_static_host_run",     "tarnwick_static_repeat_call",    "static_copy_u16",
      "static_copy_u32",              "copy_u64",                       "copy_strided_u32",
      "copy_strided_u64",             "fill_zero_u64",                  "static_worker_delay",
      "static_assert_equal_u32"};
  return names;
}

// The runtime image linked for programs at kCodeAddress (tile 0's symbol
// values serve every tile: the device reads none of the per-tile ones).
inline void fail_fixture(const std::string& what) {
  std::fprintf(stderr, "hand package: %s\n", what.c_str());
  std::abort();
}

inline const zur_elf::LinkedImage& linked_runtime(const char* source_dir = ZUR_HAND_PACKAGE_SOURCE_DIR) {
  static const zur_elf::LinkedImage image = [&] {
    sdk::ZurccCommand command;
    command.target = sdk::kZurTarget;
    command.source = std::filesystem::path(source_dir) / "device" / "static_runtime.S";
    auto archive = sdk::compile(command);
    if (!archive) fail_fixture("compiling the runtime: " + archive.error());
    zur_elf::LinkOptions options;
    options.regions = {{0x4C018, 0x50000}, {0x5C000, 0x80000}};
    options.entry = "tarnwick_static_start";
    options.retained_symbols = runtime_routines();
    options.absolute_symbols = {{"tarnwick_static_worker_sync_context", 0},
                                {"tarnwick_static_worker_stack_base", 0x580E0},
                                {"tarnwick_static_prng_seed", 8},
                                {"tarnwick_static_program", kCodeAddress},
                                {"tarnwick_static_completion", kCompletionWord},
                                {"tarnwick_static_host_staging", 0x50180}};
    options.relocation_base = 0x4C000;
    std::vector<std::vector<std::uint8_t>> objects{archive->object};
    auto linked = zur_elf::link(objects, options);
    if (!linked) fail_fixture("linking the runtime: " + linked.error().message());
    const auto& last = linked->segments.back();
    if (last.address + last.size > kCodeAddress) fail_fixture("the runtime reaches the program");
    return *linked;
  }();
  return image;
}

inline std::uint32_t symbol(const std::string& name) { return linked_runtime().symbols.at(name); }

// Writes the linked runtime into `memory`, every routine at its symbol's address.
template <class Memory>
void load_runtime(Memory& memory) {
  const zur_elf::LinkedImage& runtime = linked_runtime();
  for (const auto& segment : runtime.segments) {
    memory.write(segment.address, std::span(runtime.bytes).subspan(segment.offset, segment.size));
  }
}

// Tile code from the generated code's templates, placed from `base`.
struct Code {
  std::uint32_t base = kCodeAddress;
  std::vector<std::uint32_t> words{};

  std::uint32_t here() const { return base + 4 * static_cast<std::uint32_t>(words.size()); }
  Code& word(std::uint32_t w) {
    words.push_back(w);
    return *this;
  }
  Code& setzi(std::uint32_t r, std::uint32_t v) {
    if (v < 0x100000) return word(0x19000000 + (r << 20) + v);
    word(0x19000000 | (r << 20) | (v >> 12));
    word(0x4200A00C | (r * 0x110000));
    return word(0x22000000 + r * 0x110000 + (v & 0xFFF));
  }
  // Calls through register field 10, 9 or 7.
  Code& call(std::uint32_t target, std::uint32_t link = 10) { return word(0x18000000 | (link << 20) | (target >> 2)); }
  Code& call(const std::string& routine, std::uint32_t link = 10) { return call(symbol(routine), link); }
  Code& jump(std::uint32_t target) {
    setzi(0, target);
    return word(0x43000000);
  }
  Code& complete() { return jump(symbol("tarnwick_static_complete")); }
  // Index of the next word.
  std::size_t next() const { return words.size(); }
};

inline std::vector<std::uint8_t> bytes_of(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t w : words) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  return out;
}

// Data a tile's image carries beside its program.
struct DataBlock {
  std::uint32_t address;
  std::vector<std::uint32_t> words;
};

struct TileProgram {
  Code code{};
  std::vector<DataBlock> data{};
};

// A package of `tiles` tiles whose tile t runs `program(t)`.
inline zur_package::Application hand_package(std::uint32_t tiles,
                                             const std::function<TileProgram(std::uint32_t)>& program) {
  const zur_elf::LinkedImage& runtime = linked_runtime();
  zur_package::Application app;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    zur_package::TileImage image;
    image.physical_tile = t;
    image.entry_address = 0x4C010;
    image.runtime_state_address = kCompletionWord;
    image.segments.push_back({0x4C010, 8, 5, bytes_of({0x19000000 | runtime.entry, 0x43000000})});
    for (const auto& segment : runtime.segments) {
      std::vector<std::uint8_t> bytes(runtime.bytes.begin() + static_cast<std::ptrdiff_t>(segment.offset),
                                      runtime.bytes.begin() + static_cast<std::ptrdiff_t>(segment.offset + segment.size));
      image.segments.push_back({segment.address, static_cast<std::uint32_t>(segment.size), 5, std::move(bytes)});
    }
    TileProgram p = program(t);
    for (const auto& block : p.data) {
      image.segments.push_back({block.address, static_cast<std::uint32_t>(4 * block.words.size()), 1,
                                bytes_of(block.words)});
    }
    image.segments.push_back({p.code.base, static_cast<std::uint32_t>(4 * p.code.words.size()), 5, bytes_of(p.code.words)});
    image.segments.push_back({kCompletionWord, 0x6E0, 3, {0, 0, 0, 0}});
    app.tiles.push_back(std::move(image));
  }
  return app;
}

}  // namespace zur_sim::device::testing
