// The host link on packages whose host side the compiler made: its host
// transfer plan cuts the bindings into chunks, windows and phases and builds
// every tile's host programs, descriptor tables and control blocks, and tile
// code emission calls them around the tile's steps. Loaded onto the
// executing device and driven by the driver's host session, the package must
// move every byte; the assembler-built packages of host_link_test.cpp check
// the device side alone.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "zur-codegen/emit/emit.hpp"
#include "zur-codegen/host/plan.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"
#include "zur-driver/host_session.hpp"
#include "zur-sim/device/tests/executing_fixture.hpp"
#include "zur-sim/device/tests/hand_package.hpp"

namespace zur_sim::device::testing {
namespace {

using zur_driver::HostSession;
using zur_package::Binding;
using zur_package::HostSlice;

constexpr std::uint32_t kCompiledTiles = 64;
// The tile code starts where the runtime jumps (kCodeAddress); the host
// programs follow it inside the same executable element.
constexpr std::uint32_t kHostCodeBase = 0x5E000;
// Descriptor tables and control blocks of the host programs.
constexpr zur_codegen::memory::AddressRange kHostDescriptors{0x64000, 0x68000};
constexpr std::uint32_t kInputAddress = 0x70000;
constexpr std::uint32_t kOutputAddress = 0x72000;
constexpr std::uint32_t kWeightAddress = 0x74000;

std::vector<std::uint32_t> words_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint32_t> words(bytes.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 |
               static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
  }
  return words;
}

// Every tile's code emitted from `steps` and the host plan of the bindings;
// the plan's segments join the tile images and its host exchange record the
// package.
zur_package::Application compiled_host_package(const std::vector<Binding>& weights, const std::vector<Binding>& inputs,
                                               const std::vector<Binding>& outputs,
                                               const std::map<std::uint16_t, std::vector<zur_codegen::tile::TileStep>>& steps) {
  const std::vector<std::vector<zur_codegen::memory::AddressRange>> ranges(kCompiledTiles, {kHostDescriptors});
  auto plan = zur_codegen::host::plan(weights, inputs, outputs, kCompiledTiles, kHostCodeBase, ranges);
  if (!plan) fail_fixture("host plan: " + plan.error().message());
  const zur_codegen::emit::SymbolTable& symbols = linked_runtime().symbols;
  auto app = hand_package(kCompiledTiles, [&](std::uint32_t t) {
    zur_codegen::tile::TileProgram program{.steps = {}, .tile = static_cast<std::uint16_t>(t)};
    if (const auto it = steps.find(static_cast<std::uint16_t>(t)); it != steps.end()) program.steps = it->second;
    zur_codegen::emit::EmitOptions options;
    options.code_base = kCodeAddress;
    auto generated = zur_codegen::emit::emit(program, symbols, plan->programs[t], options);
    if (!generated) fail_fixture("emission: " + generated.error().message());
    if (kCodeAddress + generated->code.size() > kHostCodeBase) fail_fixture("the tile code reaches the host programs");
    TileProgram p;
    p.code.words = words_of(generated->code);
    return p;
  });
  for (std::uint32_t t = 0; t < kCompiledTiles; ++t) {
    for (const zur_package::Segment& s : plan->segments[t]) app.tiles[t].segments.push_back(s);
  }
  app.host_exchange = plan->exchange;
  return app;
}

zur_codegen::tile::TileStep copy_words(std::uint32_t destination, std::uint32_t source, std::uint32_t words) {
  zur_codegen::tile::TileStep step;
  step.value = zur_codegen::tile::ComputeStep{.symbol = "static_copy_u32",
                                        .operands = {zur_codegen::tile::TileAddress::absolute(source)},
                                        .arguments = {words},
                                        .output = zur_codegen::tile::TileAddress::absolute(destination)};
  return step;
}

std::vector<std::uint8_t> byte_pattern(std::uint32_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::uint32_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + i / 241 + seed);
  return out;
}

class HostLinkCompiled : public ExecutingDeviceTest {};

// Tile 5 holds 3,000 bytes of the input and tile 7 the other 1,000; each
// copies its part into the output binding with one `static_copy_u32` step.
// Tile 5 also takes 5,000 bytes of weights, which need two chunks and so two
// weight phases.
TEST_F(HostLinkCompiled, WeightsAndARunCallMoveEveryByteThroughTheCompiledHostPrograms) {
  const std::vector<Binding> weights{{"weight", "f32", {1250}, {{5, kWeightAddress, 0, 5000}}}};
  const std::vector<Binding> inputs{{"input", "f32", {1000}, {{5, kInputAddress, 0, 3000}, {7, kInputAddress, 3000, 1000}}}};
  const std::vector<Binding> outputs{
      {"output.0", "f32", {1000}, {{5, kOutputAddress, 0, 3000}, {7, kOutputAddress, 3000, 1000}}}};
  const auto app = compiled_host_package(weights, inputs, outputs,
                                         {{5, {copy_words(kOutputAddress, kInputAddress, 750)}},
                                          {7, {copy_words(kOutputAddress, kInputAddress, 250)}}});

  // The plan's calls as the session will drive them: window 0 (tile 5) lies
  // at host address 0x1000 behind the command page, window 1 (tile 7) at
  // 0x2000. The 3,000-byte chunk goes as packets of 1,024, 1,024, 896 and 56
  // bytes; tile 7's 1,000 bytes come back as 256 x 3, 192 and 40.
  const auto& calls = app.host_exchange.calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(app.host_exchange.attached_pages, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(app.host_exchange.pages[0].size, 4096u);
  EXPECT_EQ(calls[0].name, "initialize");
  EXPECT_EQ(calls[0].mark_count, 4u);
  EXPECT_EQ(calls[0].inputs, (std::vector<HostSlice>{{1, 0, 0, 4096}, {1, 0, 4096, 904}}));
  EXPECT_EQ(calls[1].name, "run");
  EXPECT_EQ(calls[1].mark_count, 3u);
  EXPECT_EQ(calls[1].inputs, (std::vector<HostSlice>{{1, 0, 0, 3000}, {1, 4096, 3000, 1000}}));
  EXPECT_EQ(calls[1].outputs, calls[1].inputs);

  zur_driver::Device device = ready();
  // The plan's initial mark is the full device's batch count; this package
  // fills one batch.
  auto loaded = load(device, app);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  auto session = HostSession::create(device, app.host_exchange);
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(session->start().has_value());
  EXPECT_EQ(acknowledgements_written(), 1u);

  // "initialize" with two weight phases takes exactly four acknowledgements.
  const auto weight_bytes = byte_pattern(5000, 11);
  auto initialize = session->invoke_streaming_deferred("initialize", weight_bytes);
  ASSERT_TRUE(initialize.has_value()) << initialize.error().message();
  ASSERT_TRUE(session->collect(*initialize).has_value());
  EXPECT_EQ(acknowledgements_written(), 1u + 4u);
  EXPECT_EQ(sim->sram_bytes(5, kWeightAddress, 5000), weight_bytes);

  // "run": three marks, and the output phase waits at its second barrier for finish's fourth.
  const auto input = byte_pattern(4000, 3);
  auto run = session->invoke_streaming_deferred("run", input);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(acknowledgements_written(), 5u + 3u);
  EXPECT_EQ(sim->sram_bytes(5, kInputAddress, 3000), std::vector<std::uint8_t>(input.begin(), input.begin() + 3000));
  EXPECT_EQ(sim->sram_bytes(7, kInputAddress, 1000), std::vector<std::uint8_t>(input.begin() + 3000, input.end()));
  EXPECT_EQ(states(device, kCompiledTiles), std::vector<std::uint32_t>(kCompiledTiles, 1));

  auto output = session->finish(*run);
  ASSERT_TRUE(output.has_value()) << output.error().message();
  EXPECT_EQ(acknowledgements_written(), 5u + 4u);
  EXPECT_EQ(*output, input);
  EXPECT_EQ(states(device, kCompiledTiles), std::vector<std::uint32_t>(kCompiledTiles, 0));
  EXPECT_TRUE(sim->faults().empty());
  EXPECT_TRUE(sim->violations().empty());
}

}  // namespace
}  // namespace zur_sim::device::testing
