// The parts of a tile-program package build that work on its inputs alone:
// the checks before anything is compiled, the split of aperture data into
// blocks, and the rows and routines the hand-written programs use.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kernel_toolchain_support.hpp"
#include "package_tile_program_support.hpp"
#include "zur-codegen/package/tile_program/build_tile_program_package.hpp"
#include "zur-codegen/package/tile_program/collect_compute_symbols.hpp"
#include "zur-codegen/package/tile_program/collect_exchange_rows.hpp"
#include "zur-codegen/package/tile_program/split_aperture_data.hpp"
#include "zur-codegen/package/tile_program/tile_program_runtime.hpp"
#include "zur-common/testing/fake_sdk.hpp"
#include "zur-common/testing/scratch.hpp"

namespace package_tile_program_inputs_test {

namespace {

namespace tp = zur_codegen::package::tile_program;
using tp::TileProgramData;
using namespace tile_program_support;
using Bytes = std::vector<std::uint8_t>;
using Names = std::vector<std::string>;

TEST(TileProgramPackageInputs, RefusedBeforeAnythingIsCompiled) {
  const zur_common::testing::ScratchDir scratch;
  const auto sdk = zur_common::testing::fake_sdk(scratch.path() / "sdk", kernel_toolchain::kCountingZurcc);
  // The overrides are named locals so that they last until the end of the test. An unnamed
  // temporary would restore the environment at the end of its own statement, before any build
  // runs.
  zur_common::testing::EnvOverride count("COUNT_FILE", (scratch.path() / "runs").native());
  zur_common::testing::EnvOverride cache("ZUR_KERNEL_CACHE", (scratch.path() / "cache").native());
  const zur_elf::Toolchain toolchain = zur_elf::Toolchain::from_sdk(sdk);
  const auto runtime_source = kernel_toolchain::device_sources() / "static_runtime.S";

  const std::string coverage =
      "invalid package build: finalized tile programs must cover every Z600 logical tile in order";
  const std::string bad_data = "invalid package build: tile-program data has an invalid tile or empty payload";
  std::vector<TileProgram> swapped = in_order_programs(1472);
  // After the swap there are still 1472 programs and each tile still appears once, so only a check
  // of the order can refuse this list.
  std::swap(swapped[10].tile, swapped[11].tile);
  std::vector<TileProgram> too_many = in_order_programs(1473);
  const std::vector<TileProgram> all = in_order_programs(1472);

  struct Case {
    const char* name;
    std::vector<TileProgram> programs;
    std::vector<TileProgramData> data;
    std::string message;
  };
  // The first three cases have bad programs and no data. The last two pair the valid program list
  // with bad data, so the data check must be what refuses them. The empty piece comes second,
  // behind a good one, so checking only the first piece would miss it; tile 1472 is one past the
  // last tile, 1471.
  const Case cases[] = {
      {"1471 programs", in_order_programs(1471), {}, coverage},
      {"1473 programs", too_many, {}, coverage},
      {"tiles out of order", swapped, {}, coverage},
      {"empty piece", all, {{{1}, 0x90000, 3}, {{}, 0x90000, 4}}, bad_data},
      {"piece on tile 1472", all, {{{1}, 0x90000, 1472}}, bad_data},
  };
  for (const Case& c : cases) {
    auto package = tp::build_tile_program_package(c.programs, c.data, {}, toolchain, runtime_source);
    ASSERT_FALSE(package) << c.name;
    EXPECT_EQ(package.error().message(), c.message) << c.name;
  }
  EXPECT_EQ(kernel_toolchain::runs_counted(scratch.path() / "runs"), 0u);
}

// Values wrap at 256 through the cast: with first = 1 the bytes run 1, 2, 3 and so on, and in the
// 0x8002-byte piece byte 0x100 is 0 again.
Bytes counting_bytes(std::size_t count, std::uint8_t first = 0) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

// The third argument is a length, not an end. Nothing is checked here, so first + count must stay
// within the vector.
Bytes bytes_from(const Bytes& bytes, std::size_t first, std::size_t count) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(first),
               bytes.begin() + static_cast<std::ptrdiff_t>(first + count));
}

// The aperture is 0x50000..0x58000. Bytes outside it stay local pieces in input order; bytes
// inside it are gathered into one block per tile, with the start rounded down and the end rounded
// up to 4 bytes and the gaps filled with zeros.
TEST(SplitApertureData, WorkedExamples) {
  const Bytes straddling = counting_bytes(0x30, 1);
  const Bytes edge = {0xE1, 0xE2, 0xE3, 0xE4};
  // Placed at 0x4FFFF, these 0x8002 bytes leave one byte below the aperture, fill all 0x8000 bytes
  // of it and leave one byte at 0x58000.
  const Bytes across = counting_bytes(0x8002, 0);
  Bytes across_block = bytes_from(across, 1, 0x8000);

  struct Case {
    const char* name;
    std::vector<TileProgramData> data;
    tp::ApertureSplit split;
  };
  // For the zero-padded block, pieces at 0x50002..0x50004 and 0x50010..0x50014 give
  // 0x50000..0x50014, which is 20 bytes. For the aperture end, 0x57FFE..0x58002 is cut at 0x58000:
  // two bytes stay local, and the block starts at 0x57FFC with two zeros in front.
  const Case cases[] = {
      {"straddles the aperture start",
       {{straddling, 0x4FFF0, 0}},
       {{{bytes_from(straddling, 0, 0x10), 0x4FFF0, 0}}, {{bytes_from(straddling, 0x10, 0x20), 0x50000, 0}}}},
      {"two pieces make one zero-padded block",
       {{{0xAA, 0xBB}, 0x50002, 3}, {{1, 2, 3, 4}, 0x50010, 3}},
       {{}, {{{0, 0, 0xAA, 0xBB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, 0x50000, 3}}}},
      {"a later piece overwrites an earlier one",
       {{{1, 1, 1, 1}, 0x50000, 2}, {{2, 2}, 0x50002, 2}, {{3}, 0x50007, 2}},
       {{}, {{{1, 1, 2, 2, 0, 0, 0, 3}, 0x50000, 2}}}},
      {"the aperture end", {{edge, 0x57FFE, 1}}, {{{{0xE3, 0xE4}, 0x58000, 1}}, {{{0, 0, 0xE1, 0xE2}, 0x57FFC, 1}}}},
      {"across the whole aperture",
       {{across, 0x4FFFF, 4}},
       {{{{across.front()}, 0x4FFFF, 4}, {{across.back()}, 0x58000, 4}}, {{across_block, 0x50000, 4}}}},
      {"blocks by ascending tile, local pieces in order",
       {{{9}, 0x90000, 7}, {{5}, 0x50004, 7}, {{8}, 0x60000, 2}, {{6}, 0x50008, 2}},
       {{{{9}, 0x90000, 7}, {{8}, 0x60000, 2}}, {{{6, 0, 0, 0}, 0x50008, 2}, {{5, 0, 0, 0}, 0x50004, 7}}}},
  };
  for (const Case& c : cases) {
    auto split = tp::split_aperture_data(c.data);
    ASSERT_TRUE(split) << c.name << ": " << split.error().message();
    EXPECT_EQ(split->local, c.split.local) << c.name;
    EXPECT_EQ(split->blocks, c.split.blocks) << c.name;
  }

  // Four bytes from 0xFFFFFFFE would end at 0x100000002, which wraps to 2 in 32 bits. The split
  // must refuse this instead of comparing a wrapped end with the aperture bounds.
  const std::vector<TileProgramData> wrapping = {{{1, 2, 3, 4}, 0xFFFFFFFE, 0}};
  auto split = tp::split_aperture_data(wrapping);
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().message(), "invalid package build: tile data range overflow");
}

// The map goes from a row's start to its end, at 4 bytes a word. 0x60000 is seen with 3 and then 5
// words and ends at 0x60014; 0x61000 is seen with 2 and then 1 and keeps 0x61008, so a later,
// shorter row does not shrink an entry. A row of no words still gets an entry, with its end equal
// to its start.
TEST(CollectExchangeRows, RepeatBodiesAndTheLargerEnd) {
  const std::vector<TileStep> steps = {
      hand_step(hand_row(0x60000, 3)),
      hand_repeat({hand_step(hand_row(0x61000, 2)), hand_repeat({hand_step(hand_row(0x60000, 5))}),
                   hand_step(hand_row(0x61000, 1))}),
      hand_compute("add_f16"),
      hand_step(hand_row(0x62000, 0)),
  };
  // The entry already in the map must survive, because collecting adds to the caller's map and
  // does not start a new one.
  std::map<std::uint32_t, std::uint32_t> rows = {{0x70000, 0x70010}};
  ASSERT_TRUE(tp::collect_exchange_rows(rows, steps));
  EXPECT_EQ(rows, (std::map<std::uint32_t, std::uint32_t>{
                      {0x60000, 0x60014}, {0x61000, 0x61008}, {0x62000, 0x62000}, {0x70000, 0x70010}}));

  // Three words from 0xFFFFFFF8 end at 0x100000004, past 32 bits. The row sits inside a repeat, so
  // the error has to come back out through the nested body.
  const std::vector<TileStep> wrapping = {hand_repeat({hand_step(hand_row(0xFFFFFFF8, 3))})};
  auto collected = tp::collect_exchange_rows(rows, wrapping);
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().message(), "invalid package build: exchange row range overflow");
}

// A step's sample routine follows the step's own calls, so for the sampled repeat it comes after
// both routines of the body. Names are appended to those already there and not made unique, hence
// the sample routine three times; the checkpoint step adds none.
TEST(CollectComputeSymbols, CallsAndSamplesInStepOrder) {
  const std::vector<TileStep> steps = {
      hand_compute("add_f16", 0x90100),
      hand_repeat({hand_compute("copy_u64"), hand_repeat({hand_compute("gelu_f8")})}, 0x90104),
      hand_step(hand_row(0x60000, 1), 0x90108),
      {zur_codegen::tile::CheckpointStep{3, 0}, std::nullopt, std::nullopt},
  };
  Names names = {"earlier"};
  tp::collect_compute_symbols(names, steps);
  EXPECT_EQ(names, (Names{"earlier", "add_f16", "tarnwick_static_sample_cycle", "copy_u64", "gelu_f8",
                          "tarnwick_static_sample_cycle", "tarnwick_static_sample_cycle"}));
}

// Four routines are kept even when no program has steps. Here copy_u64 is used by tile 0 and
// inside a repeat of tile 2, and tarnwick_static_complete is both called and fixed, yet each is
// listed once.
TEST(TileProgramRuntime, RetainedRoutinesSortedOnce) {
  const Names fixed = {"tarnwick_static_complete", "tarnwick_static_host_run", "tarnwick_static_repeat_call",
                       "tarnwick_static_worker_barrier"};
  std::vector<TileProgram> programs = in_order_programs(3);
  EXPECT_EQ(tp::tile_program_retained_routines(programs, false), fixed);

  programs[0].steps = {hand_compute("copy_u64"), hand_compute("tarnwick_static_complete")};
  programs[2].steps = {hand_repeat({hand_compute("copy_u64")}), hand_compute("add_f16")};
  EXPECT_EQ(tp::tile_program_retained_routines(programs, false),
            (Names{"add_f16", "copy_u64", "tarnwick_static_complete", "tarnwick_static_host_run",
                   "tarnwick_static_repeat_call", "tarnwick_static_worker_barrier"}));

  // Two names join the list for separate reasons: the sampled row on tile 1 brings in
  // tarnwick_static_sample_cycle, and the true argument brings in static_copy_u32, which no
  // program here calls.
  programs[1].steps = {hand_step(hand_row(0x60000, 1), 0x90000)};
  EXPECT_EQ(tp::tile_program_retained_routines(programs, true),
            (Names{"add_f16", "copy_u64", "static_copy_u32", "tarnwick_static_complete", "tarnwick_static_host_run",
                   "tarnwick_static_repeat_call", "tarnwick_static_sample_cycle", "tarnwick_static_worker_barrier"}));
}

}  // namespace

}  // namespace package_tile_program_inputs_test
