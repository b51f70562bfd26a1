// A whole package built from 1,472 hand-written tile programs: every tile
// with an exchange row, a runtime copy and a data piece, every 100th tile with
// aperture data. The runtime compile is served from the kernel cache after the
// first run; every iteration links the runtime 1,473 times.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "zur-codegen/package/tile_program/build_tile_program_package.hpp"
#include "zur-elf/toolchain.hpp"

namespace package_tile_program_bench {

namespace {

namespace fs = std::filesystem;
namespace tp = zur_codegen::package::tile_program;

std::vector<zur_codegen::tile::TileProgram> hand_written_programs() {
  std::vector<zur_codegen::tile::TileProgram> programs(1472);
  for (std::uint16_t tile = 0; tile < programs.size(); ++tile) {
    zur_codegen::tile::ExchangeStep row;
    row.words = {tile, tile + 1u, 0x43A00000};
    row.address = 0x78000;
    row.active = true;
    programs[tile].tile = tile;
    programs[tile].steps = {{row, std::nullopt, std::nullopt},
                            {zur_codegen::tile::ComputeStep{"copy_u64",
                                                      {zur_codegen::tile::TileAddress::absolute(0x90000)},
                                                      {1},
                                                      zur_codegen::tile::TileAddress::absolute(0x90008)},
                             std::nullopt, std::nullopt}};
  }
  return programs;
}

std::vector<tp::TileProgramData> hand_made_data() {
  std::vector<tp::TileProgramData> data;
  for (std::uint16_t tile = 0; tile < 1472; ++tile) {
    data.push_back({std::vector<std::uint8_t>(64, static_cast<std::uint8_t>(tile)), 0x90000, tile});
    if (tile % 100 == 0) data.push_back({std::vector<std::uint8_t>(16, 0xA0), 0x50200, tile});
  }
  return data;
}

void BM_BuildTileProgramPackage(benchmark::State& state) {
  const zur_elf::Toolchain toolchain = zur_elf::Toolchain::from_sdk(fs::path(ZUR_BENCH_BINARY_DIR) / "sdk");
  const fs::path runtime = fs::path(ZUR_HAND_PACKAGE_SOURCE_DIR) / "device" / "static_runtime.S";
  const auto programs = hand_written_programs();
  const auto data = hand_made_data();
  for (auto _ : state) {
    auto package = tp::build_tile_program_package(programs, data, {}, toolchain, runtime);
    if (!package) {
      state.SkipWithError(package.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(package);
  }
}
BENCHMARK(BM_BuildTileProgramPackage)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace package_tile_program_bench
