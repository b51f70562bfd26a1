// The completion check and the failure diagnostics on the executing simulated
// device, which runs the device runtime and hand-built tile programs: tiles
// that finish idle or at the completion label pass, and a tile stopped by a
// corrupted code word is found and shown against the package.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorvel/device_failure_diagnostics.hpp"
#include "quorvel/diagnose_completion.hpp"
#include "zur-sim/device/tests/executing_fixture.hpp"

namespace completion_on_executing_device_test {

namespace {

using namespace std::chrono_literals;
namespace sim_testing = zur_sim::device::testing;

// The loader takes whole batches of 64 tiles.
constexpr std::uint32_t kTiles = 64;

sim_testing::TileProgram completes() {
  sim_testing::TileProgram p;
  p.code.complete();
  return p;
}

// Every tile completes through the runtime; the package names the runtime's
// symbols (the completion label among them) unless told otherwise.
zur_package::Application completing_package(bool with_symbols) {
  auto app = sim_testing::hand_package(kTiles, [](std::uint32_t) { return completes(); });
  const auto code_bytes = static_cast<std::uint32_t>(4 * completes().code.words.size());
  for (std::uint32_t t = 0; t < kTiles; ++t) {
    app.debug_regions.push_back({"generated tile program", t, sim_testing::kCodeAddress, code_bytes});
  }
  if (with_symbols) {
    for (const auto& [name, address] : sim_testing::linked_runtime().symbols)
      app.debug_symbols.push_back({name, address});
  }
  return app;
}

class CompletionOnExecutingDeviceTest : public sim_testing::ExecutingDeviceTest {};

TEST_F(CompletionOnExecutingDeviceTest, IdleOrAtTheLabelWithTheWordSetIsComplete) {
  struct Case {
    const char* path;
    bool with_symbols;
    std::string error;  // empty: complete
  };
  std::string at_label;
  for (std::uint32_t t = 0; t < 16; ++t) at_label += fmt::format("{}({}, 3)", t == 0 ? "" : ", ", t);
  const Case cases[] = {
      {"sim:z600", true, ""},
      {"sim:z600", false, ""},
      {"sim:z600,completion=label", true, ""},
      {"sim:z600,completion=label", false,
       fmt::format("supervisors did not complete: counts=[0, 0, 0, {}] firstUnexpected=[{}]", kTiles, at_label)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} with symbols {}", c.path, c.with_symbols));
    SetUp();
    zur_driver::Device device = ready(c.path);
    const auto app = completing_package(c.with_symbols);
    auto loaded = load(device, app);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    auto r = quorvel::diagnose_completion(device, app, 0ns);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
    TearDown();
  }
}

TEST_F(CompletionOnExecutingDeviceTest, ACorruptedCodeWordIsFoundAndShownAgainstThePackage) {
  const auto app = completing_package(true);
  const std::vector<std::uint32_t> words = completes().code.words;
  constexpr std::uint32_t kFlip = 0xFF000000;
  zur_driver::Device device = ready(fmt::format("sim:z600,flip=2@0x{:x}^0x{:x}", sim_testing::kCodeAddress, kFlip));
  auto loaded = load(device, app);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();

  auto r = quorvel::diagnose_completion(device, app, 1ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "supervisors did not complete: counts=[63, 0, 1, 0] firstUnexpected=[(2, 2)]");

  // The window holds the program's first three words; the device's first differs.
  std::string window;
  for (std::size_t i = 0; i < std::min<std::size_t>(3, words.size()); ++i) {
    window += fmt::format("{}{}", i == 0 ? "" : ", ", words[i]);
  }
  EXPECT_THAT(quorvel::device_failure_diagnostics(device, app),
              ::testing::StartsWith(fmt::format(
                  "counts=[63, 0, 1, 0] firstUnexpected=[(2, 2)] contexts=[(2, 2, Some(Ok(InvalidInstruction)), Ok({0}), "
                  "Some(\"generated tile program+0x0\"), Some(({0}, {1}, 0, [{2}])), Some(({3}, 1, [(0, {4}, {5})])), "
                  "None, Ok([",
                  sim_testing::kCodeAddress, 4 * words.size(), window, words.size(), words[0], words[0] ^ kFlip)));
}

}  // namespace

}  // namespace completion_on_executing_device_test
