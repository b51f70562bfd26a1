// Compiled gemm-smoke packages corrupted after compilation and run on the
// executing simulated device through the program's own runner: the run must
// fail, and its diagnostics must point at the tiles that stopped and at the
// exchange row words they were executing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "zur-common/debug.hpp"

#include "quorvel/run_gemm.hpp"
#include "quorvel/tests/device_execution_support.hpp"
#include "quorvel/tests/road_test_support.hpp"

namespace sim_corrupted_package_test {

namespace {

using namespace quorvel_device_test;
using quorvel::Workload;
using zur_exchange::diagnostic::SendEncoding;
using zur_exchange::diagnostic::SendOperation;

const CompiledPackage& gemm_smoke() {
  const SmokePackage& smoke = smoke_package(Workload::GemmSmoke, kProgramSearchSteps);
  EXPECT_TRUE(smoke.package.has_value()) << smoke.package.error().message();
  return *smoke.package;
}

// The first one-way SEND of the package's rows (those of tile 0 come first)
// and its direction bits.
struct ChosenSend {
  RowInstruction at;
  std::uint32_t direction = 0;
};

std::optional<ChosenSend> first_one_way_send(const zur_package::Application& application) {
  for (const RowInstruction& r : exchange_row_instructions(application)) {
    const auto* s = std::get_if<SendOperation>(&r.operation);
    if (s != nullptr && s->encoding == SendEncoding::Explicit && s->send_control &&
        (*s->send_control == 1 || *s->send_control == 2)) {
      return ChosenSend{r, *s->send_control};
    }
  }
  return std::nullopt;
}

// The part of a failure diagnostics text that details `tile`: from its record's
// start to the next record of a tile in `tiles`, or to the end.
std::string record_of(const std::string& text, std::uint16_t tile, const std::vector<std::uint16_t>& tiles) {
  const std::size_t start = text.find(fmt::format("({}, 2, Some(", tile));
  if (start == std::string::npos) return {};
  std::size_t end = text.size();
  for (const std::uint16_t other : tiles) {
    const std::size_t at = text.find(fmt::format("), ({}, 2, Some(", other), start);
    if (other != tile && at != std::string::npos) end = std::min(end, at);
  }
  return text.substr(start, end - start);
}

// Without its direction bits a SEND reaches nobody: the receivers stop with a
// receive error, "run" fails, and the runner prints the diagnostics detailing
// the stopped tiles among the first 16 unfinished ones.
TEST(SimCorruptedPackage, ASendWithoutItsDirectionFailsTheRunAndIsDiagnosed) {
  const auto& package = gemm_smoke();
  const auto send = first_one_way_send(package.application);
  ASSERT_TRUE(send.has_value());
  const auto corrupted = with_word_xored(package.application, send->at.tile, send->at.address, send->direction);
  const GemmRunnerRun run = run_gemm_on_device(corrupted, package, "sim:z600");
  ASSERT_FALSE(run.result.has_value());
  EXPECT_THAT(run.result.error(), ::testing::HasSubstr("host call run"));
  EXPECT_EQ(run.out, "");
  ASSERT_THAT(run.err, ::testing::StartsWith("runFailureDiagnostics=counts=[0, "));

  // Every tile image is in state 1 or 2, so the first 16 unfinished ones are
  // the first 16 images; the stopped ones among them are detailed.
  std::vector<std::uint16_t> first_images;
  for (std::size_t i = 0; i < 16; ++i) first_images.push_back(static_cast<std::uint16_t>(package.application.tiles[i].physical_tile));
  std::vector<std::uint16_t> detailed;
  for (const auto& fault : run.faults) {
    if (std::ranges::find(first_images, fault.tile) != first_images.end()) detailed.push_back(fault.tile);
  }
  // A receiver other than the sender is among them.
  ASSERT_TRUE(std::ranges::any_of(detailed, [&](std::uint16_t t) { return t != send->at.tile; }))
      << ::testing::PrintToString(run.faults);
  for (const std::uint16_t tile : detailed) {
    SCOPED_TRACE(tile);
    const auto error = run.receive_errors.find(tile);
    ASSERT_NE(error, run.receive_errors.end());
    EXPECT_NE(error->second, zur_driver::TileExchangeReceiveError::None);
    const std::string record = record_of(run.err, tile, detailed);
    ASSERT_FALSE(record.empty()) << run.err;
    EXPECT_THAT(record, ::testing::HasSubstr(fmt::format("Ok({}), Ok([", zur_common::debug_string(error->second))));
    EXPECT_THAT(record, ::testing::HasSubstr("Some(\"exchangeRow=0x"));
  }
}

// The same corruption from the shell: the SEND's address is read from the
// program's own row inspection, and the device path flips its direction bits
// after loading; the program fails with the run's diagnostics.
TEST(SimCorruptedPackage, AFlippedSendDirectionFromTheCommandLineExitsWithFailure) {
  namespace rt = quorvel_road_test;
  const auto send = first_one_way_send(gemm_smoke().application);
  ASSERT_TRUE(send.has_value());
  rt::use_test_kernel_cache();
  const zur_common::testing::ScratchDir scratch("quorvel-flip-shell");
  zur_common::testing::EnvOverride quiet("SPDLOG_LEVEL", "off");
  const std::string package = (scratch.path() / "p.zurexe").string();
  const std::vector<std::string> common = {rt::capture_path().string(), "--sdk", rt::sdk_path().string(),
                                           "--workload", "gemm-smoke", "--tiles", "64", "--package", package};

  auto inspect_args = common;
  for (const std::string& a : {std::string("--device"), std::string("sim:z600"), std::string("--inspect-exchanges"),
                               std::string("--inspect-exchange-tile"), std::to_string(send->at.tile)}) {
    inspect_args.push_back(a);
  }
  rt::ProgramProcess inspect(inspect_args);
  int inspect_status = -1;
  const std::string rows = inspect.finish(&inspect_status);
  ASSERT_EQ(inspect_status, 0) << rows;
  // The first one-way explicit SEND of the tile's decoded rows.
  std::optional<std::uint32_t> address;
  std::uint32_t direction = 0;
  std::istringstream lines(rows.substr(std::min(rows.size(), rows.find(fmt::format("tile={} row=", send->at.tile)))));
  for (std::string line; !address && std::getline(lines, line);) {
    if (line.find("Send { encoding: Explicit") == std::string::npos) continue;
    for (const std::uint32_t d : {1u, 2u}) {
      if (line.find(fmt::format("send_control: Some({})", d)) != std::string::npos) {
        address = static_cast<std::uint32_t>(std::stoul(line.substr(0, line.find(' ')), nullptr, 16));
        direction = d;
      }
    }
  }
  ASSERT_TRUE(address.has_value()) << rows;
  EXPECT_EQ(*address, send->at.address);

  auto run_args = common;
  for (const std::string& a : {std::string("--device"),
                               fmt::format("sim:z600,flip={}@0x{:x}^0x{:x}", send->at.tile, *address, direction)}) {
    run_args.push_back(a);
  }
  rt::ProgramProcess run(run_args);
  int run_status = -1;
  const std::string text = run.finish(&run_status);
  EXPECT_EQ(run_status, 1) << text;
  EXPECT_THAT(text, ::testing::HasSubstr("runFailureDiagnostics=counts=[0, "));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("hardwareTest=PASS")));
}

// Bytes of a tile image, read across its segments.
struct ImageMemory {
  const zur_package::TileImage& image;

  std::optional<std::uint8_t> byte(std::uint32_t address) const {
    for (const auto& segment : image.segments) {
      if (address >= segment.address && address - segment.address < segment.data.size()) {
        return segment.data[address - segment.address];
      }
    }
    return std::nullopt;
  }
  std::optional<std::uint32_t> word(std::uint32_t address) const {
    std::uint32_t value = 0;
    for (std::uint32_t k = 0; k < 4; ++k) {
      const auto b = byte(address + k);
      if (!b) return std::nullopt;
      value |= static_cast<std::uint32_t>(*b) << (8 * k);
    }
    return value;
  }
  std::optional<std::string> text(std::uint32_t address) const {
    std::string out;
    for (std::uint32_t k = 0; k < 4096; ++k) {
      const auto b = byte(address + k);
      if (!b) return std::nullopt;
      if (*b == 0) return out;
      out.push_back(static_cast<char>(*b));
    }
    return std::nullopt;
  }
};

// A native GEMM entry of a tile image and one define text of its build
// descriptor that the device's dispatch check compares with its routines'.
struct GemmDefine {
  std::uint16_t tile = 0;
  // Every GEMM entry that reads the text, in its own or its routines' descriptors.
  std::vector<std::uint32_t> entries;
  std::uint32_t text_address = 0;
  std::string text;
};

constexpr std::uint32_t kNativeEntryMarkerWord = 0xD5C0DE01;

// Whether `address` lies among the build descriptor texts of the native entry at `entry`.
bool descriptor_holds(const ImageMemory& memory, std::uint32_t entry, std::uint32_t address) {
  if (memory.word(entry) != kNativeEntryMarkerWord) return false;
  std::uint32_t at = memory.word(entry + 8).value_or(0);
  for (auto text = memory.text(at); text && !text->empty(); text = memory.text(at)) {
    if (address >= at && address < at + text->size()) return true;
    at += static_cast<std::uint32_t>(text->size()) + 1;
  }
  return false;
}

// The GEMM entries (with their dispatch and worker calls) whose own, dispatch
// or worker build descriptor holds `address`.
std::vector<std::uint32_t> gemm_entries_reading(const zur_package::TileImage& image, std::uint32_t address) {
  const ImageMemory memory{image};
  std::vector<std::uint32_t> entries;
  for (const auto& segment : image.segments) {
    for (std::uint32_t at = 0; at + 20 <= segment.data.size(); at += 4) {
      const std::uint32_t entry = segment.address + at;
      if (memory.word(entry) != kNativeEntryMarkerWord) continue;
      bool reads = descriptor_holds(memory, entry, address);
      for (const std::uint32_t call_at : {entry + 12, entry + 16}) {
        const auto call = memory.word(call_at);
        if (call && ((*call >> 20) & 0xF) == 0xA) reads = reads || descriptor_holds(memory, (*call & 0xFFFFF) << 2, address);
      }
      if (reads) entries.push_back(entry);
    }
  }
  return entries;
}

std::optional<GemmDefine> first_gemm_define(const zur_package::Application& application) {
  const std::string compared[] = {"-DGEMM_NATIVE_FP8=", "-DGEMM_OUTPUT_GROUP=", "-DGEMM_INTERLEAVED_WEIGHTS="};
  for (const auto& image : application.tiles) {
    const ImageMemory memory{image};
    for (const auto& segment : image.segments) {
      for (std::uint32_t at = 0; at + 12 <= segment.data.size(); at += 4) {
        const std::uint32_t address = segment.address + at;
        if (memory.word(address) != kNativeEntryMarkerWord) continue;
        const auto name = memory.text(memory.word(address + 4).value_or(0));
        // The call words at entry + 12 and + 16 name its dispatch and worker routines.
        if (!name || name->find("gemm") == std::string::npos) continue;
        const auto dispatch = memory.word(address + 12);
        if (!dispatch || ((*dispatch >> 20) & 0xF) != 0xA) continue;
        std::uint32_t text_at = memory.word(address + 8).value_or(0);
        for (auto text = memory.text(text_at); text && !text->empty(); text = memory.text(text_at)) {
          for (const std::string& prefix : compared) {
            if (text->starts_with(prefix) && text->size() > prefix.size()) {
              return GemmDefine{static_cast<std::uint16_t>(image.physical_tile),
                                gemm_entries_reading(image, text_at), text_at, *text};
            }
          }
          text_at += static_cast<std::uint32_t>(text->size()) + 1;
        }
      }
    }
  }
  return std::nullopt;
}

// The entry's own define no longer agrees with its dispatch and worker
// routines': the device refuses to run the kernel and the run fails.
TEST(SimCorruptedPackage, ACorruptedGemmDefineStopsTheTileAtTheEntry) {
  const auto& package = gemm_smoke();
  const auto define = first_gemm_define(package.application);
  ASSERT_TRUE(define.has_value());
  // The value's last digit changes ('0' <-> '1', '6' -> '7', ...).
  const std::uint32_t last = define->text_address + static_cast<std::uint32_t>(define->text.size()) - 1;
  const std::uint32_t mask = 1u << (8 * (last % 4));
  const auto corrupted = with_word_xored(package.application, define->tile, last & ~3u, mask);
  const std::string name = define->text.substr(2, define->text.find('=') - 2);
  const SmokeImages images = gemm_smoke_images(package);
  const DeviceRun run = run_on_device(corrupted, images.weights, images.inputs, "sim:z600");
  ASSERT_FALSE(run.output.has_value()) << define->text;
  EXPECT_THAT(run.output.error(), ::testing::StartsWith("run: "));
  // The device stops the tile at the first entry of that object it runs.
  ASSERT_EQ(run.faults.size(), 1u) << fault_text(run);
  EXPECT_THAT(run.faults[0], ::testing::AllOf(::testing::HasSubstr(fmt::format("tile: {},", define->tile)),
                                              ::testing::HasSubstr("exception: InvalidInstruction,"),
                                              ::testing::HasSubstr("disagree on " + name)));
  EXPECT_TRUE(std::ranges::any_of(define->entries, [&](std::uint32_t entry) {
    return run.faults[0].find(fmt::format("program_counter: {},", entry)) != std::string::npos;
  })) << run.faults[0];
}

}  // namespace

}  // namespace sim_corrupted_package_test
