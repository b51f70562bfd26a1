// The checkpoint runner's pieces against the scripted simulated device: which
// elements are sampled, how one checkpoint reads and compares its tensors,
// and how the poll tells a new stop from the one just serviced and resumes
// the tiles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "quorvel/diagnostic/checkpoint_poll.hpp"
#include "quorvel/diagnostic/element_encoding.hpp"
#include "quorvel/diagnostic/sample_indices.hpp"
#include "quorvel/diagnostic/service_checkpoint.hpp"
#include "quorvel/tests/diagnostic_test_support.hpp"
#include "quorvel/tests/scripted_device_support.hpp"
#include "zur-common/log.hpp"

namespace {

using quorvel::diagnostic::CheckpointComparison;
using quorvel::diagnostic::CheckpointRun;
using quorvel::diagnostic::DiagnosticTensor;
using quorvel::diagnostic::HostTensor;
using quorvel::diagnostic::HostValueMap;
using quorvel_diagnostic_test::f16;
using quorvel_diagnostic_test::f32;
using quorvel_diagnostic_test::row_major;
using quorvel_diagnostic_test::shard;
using quorvel_diagnostic_test::tensor;
using zur_codegen::graph::OperationId;
using zur_codegen::graph::ValueId;
using zur_codegen::package::DiagnosticCheckpoint;

// Host and device values built from these two show how the comparison treats non-finite numbers on
// either side.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Each expected list follows index i * (elements - 1) / (limit - 1), rounded down. For 10 elements
// and limit 3 that gives 0, 9 / 2 = 4 and 18 / 2 = 9. A limit at or above the element count
// returns all indices, limits 0 and 1 both return just index 0, and an empty tensor has no
// samples.
TEST(DiagnosticSampleIndices, SpreadKeepsFirstAndLastAndSmallTensorsWhole) {
  struct Case {
    std::uint64_t elements, limit;
    std::vector<std::uint64_t> expected;
  };
  const Case cases[] = {
      {10, 256, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {4, 4, {0, 1, 2, 3}},
      {10, 1, {0}},
      {10, 0, {0}},
      {10, 3, {0, 4, 9}},
      {101, 5, {0, 25, 50, 75, 100}},
      {7, 2, {0, 6}},
      {0, 5, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quorvel::diagnostic::sample_indices(c.elements, c.limit), c.expected)
        << c.elements << " elements, limit " << c.limit;
  }
  // Tensors past 2^32 elements do not overflow the spread.
  const auto large = quorvel::diagnostic::sample_indices(std::uint64_t{1} << 40, 3);
  // The middle index is (2^40 - 1) / 2 rounded down, hence 2^39 - 1 and not 2^39.
  EXPECT_EQ(large, (std::vector<std::uint64_t>{0, (std::uint64_t{1} << 39) - 1, (std::uint64_t{1} << 40) - 1}));
}

// Copies the bit pattern instead of converting the number, so NaN and infinity reach the simulated
// memory unchanged as 32-bit words.
std::uint32_t float_bits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

// Tensor value 1: F32 [2, 3] on tile 3 at 0x60000. Value 2: F16 [4] on tile 5
// at 0x61000. Value 3: no storage.
class CheckpointServiceTest : public quorvel_test::ScriptedDeviceTest {
 protected:
  static constexpr std::uint32_t kF32Address = 0x60000;
  static constexpr std::uint32_t kF16Address = 0x61000;

  // The address is a parameter so that a test can move the same tensor elsewhere, for instance to
  // an unaligned address. The final argument, 1, is the value id under which the host map holds
  // the reference.
  DiagnosticTensor f32_tensor(std::uint32_t address = kF32Address) const {
    return tensor({2, 3}, f32(), {shard({2, 3}, f32(), row_major(), {{0, 2, 2}, {0, 3, 3}}, 3, address)}, {}, 1);
  }
  DiagnosticTensor f16_tensor() const {
    return tensor({4}, f16(), {shard({4}, f16(), row_major(), {{0, 4, 4}}, 5, kF16Address)}, {}, 2);
  }

  // Each F32 element fills one word, so element i lies 4 * i bytes after the start.
  void put_f32(std::uint16_t tile, std::uint32_t address, const std::vector<float>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) sim->set_sram_word(tile, address + 4 * i, float_bits(values[i]));
  }
  // Two elements share one word, with the lower index in the low half. The loop steps by two, so i
  // = 2 writes at address + 4. For 0.5 and -1 the halves are 0x3800 and 0xBC00, which makes the
  // word 0xBC003800. An odd count leaves the last high half zero.
  void put_f16(std::uint16_t tile, std::uint32_t address, const std::vector<float>& values) {
    for (std::size_t i = 0; i < values.size(); i += 2) {
      const std::uint32_t low = quorvel::diagnostic::half_from_float(values[i]);
      const std::uint32_t high = i + 1 < values.size() ? quorvel::diagnostic::half_from_float(values[i + 1]) : 0;
      sim->set_sram_word(tile, address + 2 * i, low | high << 16);
    }
  }

  // Runs one checkpoint against the fixture's host map, which is passed by pointer, so a test
  // changes the reference by editing host before the call. Both tolerances are 0.03.
  std::expected<void, zur_common::Error> service(const zur_driver::Device& device,
                                                 const DiagnosticCheckpoint& checkpoint, std::uint64_t limit,
                                                 std::ostream& out, std::uint64_t index = 0) {
    return quorvel::diagnostic::service_checkpoint(device, checkpoint, index,
                                                   CheckpointComparison{&host, limit, 0.03F, 0.03F}, out);
  }

  // Value 3 has a reference although its tensor has no storage, so a skipped readback cannot be
  // put down to a missing host value.
  HostValueMap host{{ValueId{1}, HostTensor{{2, 3}, {1, 2, 3, 4, 5, 6}}},
                    {ValueId{2}, HostTensor{{4}, {0.5F, -1, 2, 0.25F}}},
                    {ValueId{3}, HostTensor{{2}, {1, 1}}}};
};

// Serves as a measure of readback cost: tests compare the counts of different tiles to learn how
// many words were read.
std::size_t instructions_on(const zur_sim::device::SimulatedDevice& sim, std::uint16_t tile) {
  std::size_t n = 0;
  for (const auto& executed : sim.executed_instructions()) n += executed.tile == tile ? 1 : 0;
  return n;
}

TEST_F(CheckpointServiceTest, ComparesEveryTensorReadingEachWordOnceAndSkipsUnstoredOnes) {
  auto device = open_device();
  // The third element is off by 0.01, which stays inside the tolerance and becomes the reported
  // maximum error.
  put_f32(3, kF32Address, {1, 2, 3.01F, 4, 5, 6});
  put_f16(5, kF16Address, {0.5F, -1, 2, 0.25F});
  // One word read through the debug path costs this many instructions.
  ASSERT_TRUE(device.read_tile_word(9, 0x60000).has_value());
  const std::size_t per_word = instructions_on(*sim, 9);
  // With a cost of zero, the multiples compared below would be zero as well and would prove
  // nothing about the number of reads.
  ASSERT_GT(per_word, 0U);

  std::ostringstream log;
  // Sends warnings as JSON into a local stream. The logger is set back right after the call and
  // before the first assertion on its result, since a failing ASSERT returns at once and would
  // leave the logger pointing at a destroyed stream.
  zur_common::log::install({*zur_common::log::Filter::parse("warn"), zur_common::log::Format::Json}, &log);
  DiagnosticCheckpoint checkpoint{{f32_tensor(), f16_tensor(), tensor({2}, f32(), {}, {}, 3)}, OperationId{4}, 0};
  std::ostringstream out;
  auto serviced = service(device, checkpoint, 256, out, 7);
  zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Text}, nullptr);
  ASSERT_TRUE(serviced.has_value()) << serviced.error().message;

  // The 7 is the index passed to service. The unstored tensor counts in tensors=3 but adds no
  // samples: 6 + 4 + 0 = 10.
  EXPECT_EQ(out.str(), "checkpoint=7 operation=4 tensors=3 samples=10 maximumAbsoluteError=0.010000\n");
  // Six F32 words, and two F16 words of two elements each.
  EXPECT_EQ(instructions_on(*sim, 3), 6 * per_word);
  // Four F16 elements cost two reads, so a word holding two samples is not fetched a second time.
  EXPECT_EQ(instructions_on(*sim, 5), 2 * per_word);
  EXPECT_NE(log.str().find("operator result has no materialized canonical storage; skipping readback"),
            std::string::npos)
      << log.str();
  // The warning names the operation and the value, so a skipped tensor can be traced from the log.
  EXPECT_NE(log.str().find("\"operation\":\"4\",\"value\":\"3\""), std::string::npos) << log.str();
}

TEST_F(CheckpointServiceTest, SampleLimitDecidesWhichElementsAreRead) {
  auto device = open_device();
  // Index 2 is far off: only a sample set holding it notices.
  put_f32(3, kF32Address, {1, 2, 99, 4, 5, 6});
  struct Case {
    std::uint64_t limit;
    std::string line;  // empty: the comparison fails
  };
  // For six elements, limit 1 samples {0}, limit 2 samples {0, 5} and limit 3 samples {0, 2, 5},
  // because 5 / 2 rounds down to 2. The wrong element therefore goes unseen until limit 3.
  const Case cases[] = {
      {1, "checkpoint=0 operation=4 tensors=1 samples=1 maximumAbsoluteError=0.000000\n"},
      {2, "checkpoint=0 operation=4 tensors=1 samples=2 maximumAbsoluteError=0.000000\n"},
      {3, ""},
      {256, ""},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    auto serviced = service(device, DiagnosticCheckpoint{{f32_tensor()}, OperationId{4}, 0}, c.limit, out);
    if (c.line.empty()) {
      ASSERT_FALSE(serviced.has_value()) << "limit " << c.limit;
      // The entries read as index, host value, device value and absolute difference: 99 - 3 = 96.
      // Both failing limits give the same text, as the other samples match.
      EXPECT_EQ(serviced.error().message, "operator 4 value 1 numerical comparison failed: [(2, 3.0, 99.0, 96.0)]");
    } else {
      ASSERT_TRUE(serviced.has_value()) << "limit " << c.limit << ": " << serviced.error().message;
      EXPECT_EQ(out.str(), c.line);
    }
  }
  // A checkpoint of only unstored tensors still prints its line.
  std::ostringstream out;
  ASSERT_TRUE(service(device, DiagnosticCheckpoint{{tensor({2}, f32(), {}, {}, 3)}, OperationId{9}, 1}, 256, out));
  EXPECT_EQ(out.str(), "checkpoint=0 operation=9 tensors=1 samples=0 maximumAbsoluteError=0.000000\n");
}

TEST_F(CheckpointServiceTest, NonFiniteValuesAndTheFailureList) {
  auto device = open_device();
  struct Case {
    const char* name;
    float host, device;
    bool passes;
  };
  // The bound for a host value of 10 is 0.03 + 0.03 * 10 = 0.33, so a difference of 0.32 passes
  // and 0.34 fails. A NaN reference accepts a finite device value, but a device value that is NaN
  // or infinite fails whatever the host holds.
  const Case cases[] = {
      {"NaN host, finite device", kNaN, 1.0F, true},
      {"within the bound", 10.0F, 10.3F + 0.02F, true},
      {"just past the bound", 10.0F, 10.0F + 0.34F, false},
      {"NaN device", 1.0F, kNaN, false},
      {"infinite device", 1.0F, kInfinity, false},
      {"NaN on both sides", kNaN, kNaN, false},
  };
  for (const Case& c : cases) {
    // Replaces element 0 on both sides and keeps the other five equal, so the verdict depends on
    // the case alone.
    host[ValueId{1}] = HostTensor{{2, 3}, {c.host, 2, 3, 4, 5, 6}};
    put_f32(3, kF32Address, {c.device, 2, 3, 4, 5, 6});
    std::ostringstream out;
    auto serviced = service(device, DiagnosticCheckpoint{{f32_tensor()}, OperationId{4}, 0}, 256, out);
    EXPECT_EQ(serviced.has_value(), c.passes) << c.name;
    if (!serviced) {
      // Checks the text up to the failing index, since the values printed after it differ from
      // case to case.
      EXPECT_TRUE(serviced.error().message.starts_with("operator 4 value 1 numerical comparison failed: [(0, "))
          << c.name << ": " << serviced.error().message;
    }
  }

  // Twenty failing elements: the first sixteen by index.
  std::vector<float> host_values(20), device_values(20);
  // A difference of 2 is far past the bound of 0.06 for a host value of 1, so all twenty elements
  // fail and the list has more candidates than it reports.
  for (std::size_t i = 0; i < 20; ++i) {
    host_values[i] = 1.0F;
    device_values[i] = 3.0F;
  }
  host[ValueId{6}] = HostTensor{{20}, host_values};
  put_f32(7, 0x62000, device_values);
  const auto wide = tensor({20}, f32(), {shard({20}, f32(), row_major(), {{0, 20, 20}}, 7, 0x62000)}, {}, 6);
  std::ostringstream out;
  auto serviced = service(device, DiagnosticCheckpoint{{wide}, OperationId{5}, 0}, 256, out);
  ASSERT_FALSE(serviced.has_value());
  std::string expected = "operator 5 value 6 numerical comparison failed: [";
  // Builds entries 0 to 15 and closes the bracket straight after them: the message carries no sign
  // that four more elements failed.
  for (int i = 0; i < 16; ++i) expected += fmt::format("{}({}, 1.0, 3.0, 2.0)", i == 0 ? "" : ", ", i);
  EXPECT_EQ(serviced.error().message, expected + "]");
}

TEST_F(CheckpointServiceTest, ReadbackErrors) {
  auto device = open_device();
  put_f32(3, kF32Address, {1, 2, 3, 4, 5, 6});
  // The one shard covers row 0, that is elements 0 to 2. Element 3 is row 1, column 0, and is the
  // first sample without a home.
  const auto half_shard =
      tensor({2, 3}, f32(), {shard({2, 3}, f32(), row_major(), {{0, 1, 1}, {0, 3, 3}}, 3, kF32Address)}, {}, 1);
  struct Case {
    const char* name;
    DiagnosticTensor tensor;
    HostValueMap host;
    std::string error;
  };
  // The table copies the fixture's host map before the loop starts to overwrite it, so the cases
  // that need the full reference still have it. In the short-reference case the host holds two
  // elements, so sample 2 is the first out of range.
  const Case cases[] = {
      {"unaligned F32", f32_tensor(kF32Address + 2), host, "unaligned F32 diagnostic value"},
      {"no host value", f32_tensor(), HostValueMap{}, "host reference for value 1 is missing"},
      {"host value too short", f32_tensor(), HostValueMap{{ValueId{1}, HostTensor{{2}, {1, 2}}}},
       "host reference sample is out of range"},
      {"element in no shard", half_shard, host, "value 1 sample 3 is absent from all diagnostic shards"},
  };
  for (const Case& c : cases) {
    host = c.host;
    std::ostringstream out;
    auto serviced = service(device, DiagnosticCheckpoint{{c.tensor}, OperationId{4}, 0}, 256, out);
    ASSERT_FALSE(serviced.has_value()) << c.name;
    EXPECT_EQ(serviced.error().message, c.error) << c.name;
    // A checkpoint that fails must not leave a summary line behind, since that line reports a
    // completed comparison.
    EXPECT_EQ(out.str(), "") << c.name;
  }

  // Row 1 lies at the top of the address space: its last element, sampled
  // with a limit of 2, lies past it.
  host = HostValueMap{{ValueId{1}, HostTensor{{2, 3}, {1, 2, 3, 4, 5, 6}}}};
  // Element 5 is column 2 of the second shard, at 0xFFFFFFF8 + 2 * 4 = 2^32, one past the largest
  // 32-bit address. Limit 2 samples elements 0 and 5, which leaves out elements 3 and 4, whose
  // addresses still fit.
  const auto split = tensor({2, 3}, f32(),
                            {shard({2, 3}, f32(), row_major(), {{0, 1, 1}, {0, 3, 3}}, 3, kF32Address),
                             shard({2, 3}, f32(), row_major(), {{1, 2, 2}, {0, 3, 3}}, 3, 0xFFFFFFF8)},
                            {}, 1);
  std::ostringstream out;
  auto overflow = service(device, DiagnosticCheckpoint{{split}, OperationId{4}, 0}, 2, out);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message, "diagnostic tensor address overflow");
}

// Tiles 9 and 4 (in this order), each with the F32 tensor's storage.
class CheckpointPollTest : public CheckpointServiceTest {
 protected:
  // Builds on the base fixture and then points run at this fixture's own application, host map and
  // output stream. A test can thus swap one of them, or read the output, without building a new
  // run.
  void SetUp() override {
    CheckpointServiceTest::SetUp();
    for (std::uint32_t tile : {9u, 4u}) {
      zur_package::TileImage image;
      image.physical_tile = tile;
      app.tiles.push_back(image);
    }
    // The checkpoints have no tensors, so these tests exercise stop handling without readback.
    // Their last fields, 0 and 1, go with stop codes 2 and 3 in the tests below.
    checkpoints = {DiagnosticCheckpoint{{}, OperationId{11}, 0}, DiagnosticCheckpoint{{}, OperationId{12}, 1}};
    run.application = &app;
    run.checkpoints = checkpoints;
    run.comparison = CheckpointComparison{&host, 256, 0.03F, 0.03F};
    run.out = &out;
  }

  // Stops both tiles with the same code but at addresses 0x40 apart, so that a resume which used
  // one tile's address for both would be noticed.
  void stop_all(std::uint32_t pc, std::uint32_t code) {
    sim->set_context(9, 0, quorvel_test::stopped_context(2, pc, code));
    sim->set_context(4, 0, quorvel_test::stopped_context(2, pc + 0x40, code));
  }

  zur_package::Application app;
  std::vector<DiagnosticCheckpoint> checkpoints;
  std::ostringstream out;
  CheckpointRun run;
};

TEST_F(CheckpointPollTest, ServicesAStopOnceEveryTileReachedItAndResumesEachTile) {
  auto device = open_device();
  // Running, then only the first tile stopped: nothing to do yet.
  ASSERT_TRUE(quorvel::diagnostic::checkpoint_poll(device, run));
  // Tile 4 is still running, so the poll must leave the counter and the output untouched and wait
  // for a later call.
  sim->set_context(9, 0, quorvel_test::stopped_context(2, 0x4C100, 2));
  ASSERT_TRUE(quorvel::diagnostic::checkpoint_poll(device, run));
  EXPECT_EQ(run.counter, 0U);
  EXPECT_EQ(out.str(), "");

  stop_all(0x4C100, 2);
  ASSERT_TRUE(quorvel::diagnostic::checkpoint_poll(device, run));
  EXPECT_EQ(run.counter, 1U);
  EXPECT_TRUE(run.resumed);
  EXPECT_EQ(out.str(), "checkpoint=0 operation=11 tensors=0 samples=0 maximumAbsoluteError=0.000000\n");
  // Resuming has three visible effects on each tile: the resume word is written at that tile's own
  // stop address, the stop code in bits 4 to 7 of the status is cleared, and the state goes from 2
  // to 1.
  for (auto [tile, pc] : {std::pair<std::uint16_t, std::uint32_t>{9, 0x4C100}, {4, 0x4C140}}) {
    EXPECT_EQ(sim->sram_word(tile, pc), quorvel::diagnostic::kCheckpointResumeWord) << tile;
    const auto supervisor = sim->context(tile, 0);
    EXPECT_EQ(supervisor.status & 0xF0, 0U) << tile;
    EXPECT_EQ(supervisor.state, 1U) << tile;
  }
  // Still sitting at the serviced stop: nothing changes.
  stop_all(0x4C100, 2);
  ASSERT_TRUE(quorvel::diagnostic::checkpoint_poll(device, run));
  EXPECT_EQ(run.counter, 1U);
  EXPECT_TRUE(run.resumed);
  // State 2 shows that the poll did not resume the tile again when it recognised the serviced
  // stop.
  EXPECT_EQ(sim->context(9, 0).state, 2U);

  // The next stop, with the other code, is serviced at once.
  stop_all(0x4C200, 3);
  ASSERT_TRUE(quorvel::diagnostic::checkpoint_poll(device, run));
  EXPECT_EQ(run.counter, 2U);
  EXPECT_EQ(sim->sram_word(4, 0x4C240), quorvel::diagnostic::kCheckpointResumeWord);

  // Left the stop: the flag clears; a further stop is one too many.
  ASSERT_TRUE(quorvel::diagnostic::checkpoint_poll(device, run));
  EXPECT_FALSE(run.resumed);
  stop_all(0x4C300, 2);
  auto extra = quorvel::diagnostic::checkpoint_poll(device, run);
  ASSERT_FALSE(extra.has_value());
  // The number is the counter after two serviced checkpoints, which is also the length of the
  // list.
  EXPECT_EQ(extra.error(), zur_driver::DriverError::invalid("unexpected extra device checkpoint 2"));
}

TEST_F(CheckpointPollTest, RefusedStops) {
  auto device = open_device();
  // Tile 9 shows the code the first checkpoint expects, while tile 4 shows code 3, which appears
  // as 0x30 in the status.
  sim->set_context(9, 0, quorvel_test::stopped_context(2, 0x4C100, 2));
  sim->set_context(4, 0, quorvel_test::stopped_context(2, 0x4C100, 3));
  auto wrong = quorvel::diagnostic::checkpoint_poll(device, run);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(),
            zur_driver::DriverError::invalid("tile 4 stopped at operator 11 with TEXCPT_PBRK1 (status 0x30)"));
  // Tile 9 stopped correctly, yet its memory is untouched: no tile may be resumed until all of
  // them have passed the check.
  EXPECT_EQ(sim->sram_word(9, 0x4C100), 0U);

  zur_package::Application empty;
  run.application = &empty;
  EXPECT_EQ(quorvel::diagnostic::checkpoint_poll(device, run).error(),
            zur_driver::DriverError::invalid("diagnostic application has no tiles"));

  zur_package::Application wide;
  wide.tiles.push_back(zur_package::TileImage{});
  // Tile numbers are 16 bits wide on the device side, so 70000 exceeds the maximum of 65535 and
  // must be refused, not cut down to another tile's number.
  wide.tiles.back().physical_tile = 70000;
  run.application = &wide;
  EXPECT_EQ(quorvel::diagnostic::checkpoint_poll(device, run).error(),
            zur_driver::DriverError::invalid("out of range integral type conversion attempted"));

  // A resumed run whose previous checkpoint is not listed.
  run.application = &app;
  run.checkpoints = {};
  run.resumed = true;
  stop_all(0x4C100, 2);
  EXPECT_EQ(quorvel::diagnostic::checkpoint_poll(device, run).error(),
            zur_driver::DriverError::invalid("previous diagnostic checkpoint is missing"));
}

}  // namespace
