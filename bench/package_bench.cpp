// Package file speed: writing, reading (with validation) and validating a
// package of every Z600 tile, each with a boot stub, zero-filled runtime
// state and 16 KiB of code and data.
#include <sys/mman.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "zur-package/application.hpp"

namespace package_bench {

namespace {

using namespace zur_package;

// Every tile gets the same three segments, and only the fill byte of the third changes. That byte
// is the low eight bits of t, so tile 256 repeats the contents of tile 0. The middle segment
// declares 0x6E0 bytes but carries no data.
Application z600_package() {
  Application app;
  for (std::uint32_t t = 0; t < 1472; ++t) {
    app.tiles.push_back(TileImage{
        .physical_tile = t,
        .entry_address = 0x4C010,
        .reserved = 0,
        .runtime_state_address = 0x58000,
        .segments = {Segment{0x4C010, 8, 5, std::vector<std::uint8_t>(8, 0x11)},
                     Segment{0x58000, 0x6E0, 3, {}},
                     Segment{0x5C000, 0x4000, 5, std::vector<std::uint8_t>(0x4000, static_cast<std::uint8_t>(t))}},
    });
  }
  // Each output holds 1472 rows of 64 two-byte values, so a tile's slice is one row of 128 bytes.
  // The slices start at 0x60000, where the 16 KiB segment ends, and output 63 ends at 0x62000.
  for (std::uint32_t b = 0; b < 64; ++b) {
    Binding binding{.name = "output." + std::to_string(b), .precision = "f16", .shape = {1472, 64}};
    for (std::uint32_t t = 0; t < 1472; ++t) {
      binding.slices.push_back(RegionSlice{t, 0x60000 + b * 128, t * 128ull, 128});
    }
    app.outputs.push_back(std::move(binding));
  }
  return app;
}

// An anonymous in-memory file keeps disk speed out of the timings, and a new one starts at offset
// 0.
FileDescriptor fresh_file() { return FileDescriptor(::memfd_create("package-bench", MFD_CLOEXEC)); }

void BM_PackageWrite(benchmark::State& state) {
  const Application app = z600_package();
  for (auto _ : state) {
    auto file = fresh_file();
    auto written = app.write(file.get());
    if (!written) state.SkipWithError(written.error().message().c_str());
    // Because the file began at offset 0, its position after the write is taken as the bytes
    // written.
    state.SetBytesProcessed(state.bytes_processed() + ::lseek(file.get(), 0, SEEK_CUR));
  }
}
BENCHMARK(BM_PackageWrite)->Unit(benchmark::kMillisecond);

void BM_PackageRead(benchmark::State& state) {
  auto file = fresh_file();
  if (!z600_package().write(file.get())) state.SkipWithError("write failed");
  auto size = ::lseek(file.get(), 0, SEEK_CUR);
  for (auto _ : state) {
    ::lseek(file.get(), 0, SEEK_SET);
    // The duplicate is given away while the original stays open for the next iteration. Both share
    // one file offset, so rewinding the original also rewinds the duplicate.
    auto read = Application::read(FileDescriptor(::dup(file.get())));
    if (!read) state.SkipWithError(read.error().message().c_str());
    benchmark::DoNotOptimize(read);
    state.SetBytesProcessed(state.bytes_processed() + size);
  }
}
BENCHMARK(BM_PackageRead)->Unit(benchmark::kMillisecond);

void BM_PackageValidate(benchmark::State& state) {
  const Application app = z600_package();
  for (auto _ : state) {
    auto valid = app.validate();
    if (!valid) state.SkipWithError(valid.error().message().c_str());
  }
}
BENCHMARK(BM_PackageValidate)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace package_bench
