// The profile report: reading a profiled run's counters out of its host
// output through the "profile.cycles" binding, every refusal, and the report
// file: its layout checked by hand on the bytes of a tiny report and on the
// compiled schema, a round trip through the generated reader, and a failed
// write.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <capnp/schema.h>
#include <gtest/gtest.h>

#include "zur-package/profile.capnp.h"
#include "zur-package/profile_report.hpp"
#include "zur-package/tests/package_test_support.hpp"
#include "zur-package/tests/profile_test_support.hpp"

namespace {

using zur_package::Application;
using zur_package::Binding;
using zur_package::CycleSample;
using zur_package::PackageError;
using zur_package::ProfileReport;
using zur_package::ProfileStep;
using zur_package::RegionSlice;
using zur_package::TileProfile;

// Slice offsets just below this value make the sums in the report code pass 2^64.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Source follows the index and the label is the caller's, so two steps of one plan never compare
// equal and a swapped pair shows up.
ProfileStep step(std::uint32_t index, std::string label) {
  return ProfileStep{.index = index,
                     .source = index,
                     .depth = 0,
                     .work_kind = zur_package::ProfileWorkKind::Compute,
                     .exchange_phase = 0,
                     .name = "operation.2",
                     .label = std::move(label),
                     .metadata = {{"reason", "OperatorKernel"}, {"invocations", "1"}},
                     .exchange_activity = {}};
}

// A package whose outputs are "output.0" (64 host bytes over two slices),
// "profile.start-cycle" (4) and "profile.cycles" with a 3-step plan on tile 5.
Application profiled(std::vector<RegionSlice> cycle_slices) {
  Application app;
  // The order matters: the counters start where the earlier outputs end, at 64 + 4 = 68 bytes. The
  // slices of output.0 are listed with the higher host offset first, so its size cannot be read
  // off the last slice.
  app.outputs = {Binding{"output.0", "f16", {32}, {{0, 0x90000, 32, 32}, {1, 0x90000, 0, 32}}},
                 Binding{"profile.start-cycle", "u32", {1}, {{0, 0x58004, 0, 4}}},
                 Binding{"profile.cycles", "u32", {4}, std::move(cycle_slices)},
                 Binding{"completion", "u32", {1}, {{0, 0x58000, 0, 4}}}};
  // Three steps need four counters, one before each step and one after the last, so a matching
  // slice holds 4 * 4 = 16 bytes.
  app.profile_tiles = {{5, {step(0, "gelu"), step(1, "add"), step(2, "exchange")}}};
  return app;
}

void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  // Lowest byte first, the order in which the counters are read back.
  for (int b = 0; b < 4; ++b) bytes[at + b] = static_cast<std::uint8_t>(value >> (8 * b));
}

// 68 bytes of other outputs, then the counters, then the completion word.
std::vector<std::uint8_t> output_with(std::vector<std::uint32_t> counters) {
  // The 0xEE filler makes a counter read from the wrong place come out as 0xEEEEEEEE instead of a
  // plausible zero. Four counters give 68 + 16 + 4 = 88 bytes.
  std::vector<std::uint8_t> bytes(68 + 4 * counters.size() + 4, 0xEE);
  for (std::size_t k = 0; k < counters.size(); ++k) put_u32(bytes, 68 + 4 * k, counters[k]);
  return bytes;
}

// Neighbouring steps share a counter: step k starts at counter k and ends at counter k + 1. The
// equal pair 250, 250 shows that a step of zero cycles is kept.
TEST(ProfileReport, PairsEveryPlannedStepWithTheCountersAroundIt) {
  const Application app = profiled({{5, 0x80000, 0, 16}});
  const auto report = app.profile_report(output_with({100, 250, 250, 4000}), 1'330'000'000);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(*report, (ProfileReport{{TileProfile{5,
                                                 {CycleSample{step(0, "gelu"), 100, 250},
                                                  CycleSample{step(1, "add"), 250, 250},
                                                  CycleSample{step(2, "exchange"), 250, 4000}}}},
                                    1'330'000'000}));

  // Counters that wrapped are kept as read.
  const auto wrapped = app.profile_report(output_with({0xFFFFFFF0, 0x10, 0x20, 0x30}), 1);
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->tiles[0].samples[0].start, 0xFFFFFFF0u);
  EXPECT_EQ(wrapped->tiles[0].samples[0].end, 0x10u);

  // A later slice of the same tile replaces an earlier one.
  std::vector<std::uint8_t> later = output_with({1, 2, 3, 4, 5, 6, 7, 8});
  // The second slice starts at byte 68 + 16 = 84, which holds the fifth counter, 5. The first
  // slice is 12 bytes long, a size refused when it is the only one, so success also shows that a
  // replaced slice is not checked.
  const auto replaced = profiled({{5, 0x80000, 0, 12}, {5, 0x80000, 16, 16}}).profile_report(later, 1);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
  EXPECT_EQ(replaced->tiles[0].samples[0].start, 5u);
  EXPECT_EQ(replaced->tiles[0].samples[2].end, 8u);
}

// The binding is still there but has no slices, and the output is empty although the earlier
// bindings claim 68 bytes. With no plan to serve, neither is an error, and the clock is passed
// through.
TEST(ProfileReport, WithoutPlansAReportWithoutTiles) {
  Application app = profiled({});
  app.profile_tiles.clear();
  const auto report = app.profile_report({}, 7);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, (ProfileReport{{}, 7}));
}

TEST(ProfileReport, RefusesOutputsItCannotRead) {
  Application unprofiled = profiled({{5, 0x80000, 0, 16}});
  // Index 2 is profile.cycles, as profiled() lists the outputs.
  unprofiled.outputs.erase(unprofiled.outputs.begin() + 2);
  Application unplanned = unprofiled;
  // Without plans there would be nothing to read, yet the missing binding is still refused, so the
  // binding is looked up before the plans matter.
  unplanned.profile_tiles.clear();
  Application huge_output = profiled({{5, 0x80000, 0, 16}});
  // The slice is only 16 bytes long; it is its end, kMax - 1 + 16, that overflows. It goes in
  // front because only outputs ahead of the counters are measured.
  huge_output.outputs.insert(huge_output.outputs.begin(), Binding{"output.x", "u32", {1}, {{0, 0, kMax - 1, 16}}});
  // The start, 68 + kMax - 78 = kMax - 10, still fits in 64 bits; adding the 16 bytes of the slice
  // does not.
  Application far_slice = profiled({{5, 0x80000, kMax - 78, 16}});
  // Here the start itself overflows, since 68 + kMax - 8 is already past kMax.
  Application wrapping_start = profiled({{5, 0x80000, kMax - 8, 16}});
  // The profile binding comes first: what follows it is never looked at.
  Application after = profiled({{5, 0x80000, 0, 16}});
  after.outputs.push_back(Binding{"huge", "u32", {1}, {{0, 0, kMax, kMax}}});

  const std::vector<std::uint8_t> counters = output_with({1, 2, 3, 4});
  struct Case {
    const char* name;
    // Null for a case that uses one of the packages built after the table; the loop then picks it
    // by the case's name.
    const Application* app;
    std::vector<std::uint8_t> output;
    std::string error;  // empty: the report is made
  };
  // The counters end at byte 68 + 16 = 84. An output of 83 bytes is refused and one of 84 is
  // accepted, although the completion word that follows is then absent: only the counters have to
  // be inside the output.
  const std::vector<Case> cases = {
      {"no profile binding, with plans", &unprofiled, counters, "application has no cycle profile binding"},
      {"no profile binding, without plans", &unplanned, counters, "application has no cycle profile binding"},
      {"outputs before it beyond 2^64 bytes", &huge_output, counters, "output binding size overflow"},
      {"no slice for the plan's tile", nullptr, counters, "cycle profile has no slice for tile 5"},
      {"a 12-byte slice for 3 steps", nullptr, counters, "cycle profile slice for tile 5 has size 12, expected 16"},
      {"a range ending past 2^64", &far_slice, counters, "profile output range overflow"},
      {"a range starting past 2^64", &wrapping_start, counters, "profile output range overflow"},
      {"one byte short", nullptr, std::vector<std::uint8_t>(counters.begin(), counters.begin() + 68 + 15),
       "profile binding exceeds runtime output"},
      {"exactly long enough", nullptr, std::vector<std::uint8_t>(counters.begin(), counters.begin() + 68 + 16), ""},
      {"outputs after the profile binding", &after, counters, ""},
  };
  const Application other_tile = profiled({{6, 0x80000, 0, 16}});
  // Twelve bytes hold one counter per step and lack the one that closes the last step.
  const Application short_slice = profiled({{5, 0x80000, 0, 12}});
  const Application plain = profiled({{5, 0x80000, 0, 16}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Application* app = c.app;
    if (app == nullptr) {
      // These strings must equal the names in the table; a name that matches neither gets the
      // plain package.
      app = std::string(c.name) == "no slice for the plan's tile" ? &other_tile
            : std::string(c.name) == "a 12-byte slice for 3 steps" ? &short_slice
                                                                    : &plain;
    }
    const auto report = app->profile_report(c.output, 1);
    if (c.error.empty()) {
      EXPECT_TRUE(report.has_value()) << report.error().message();
      continue;
    }
    ASSERT_FALSE(report.has_value());
    // The error holds the bare text; the "invalid package: " prefix appears only in message().
    EXPECT_EQ(report.error(), PackageError::invalid(c.error));
    EXPECT_EQ(report.error().message(), "invalid package: " + c.error);
  }
}

// The values are chosen to be told apart in the file: the clock has eight different bytes, and
// start and end share no byte, so a swapped field or byte order changes the word that is read.
ProfileReport tiny_report() {
  ProfileStep exchange = step(0, "exchange");
  exchange.work_kind = zur_package::ProfileWorkKind::Exchange;
  exchange.source = 0x80000003;
  exchange.depth = 2;
  exchange.exchange_phase = 3;
  exchange.exchange_activity = {{zur_package::ProfileActivityKind::PartnerBusy, 7, 11, 13, true}};
  return ProfileReport{{TileProfile{9, {CycleSample{exchange, 0xAABBCCDD, 0x11223344}}}}, 0x0102030405060708};
}

// Words are counted from the start of the segment, so word 0 is the root pointer at file bytes 8
// to 15. The loop goes from the highest byte down because words are stored lowest byte first. The
// index is not checked, so the word must lie inside the file.
std::uint64_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t word) {
  std::uint64_t value = 0;
  for (int b = 7; b >= 0; --b) value = value << 8 | bytes[8 + 8 * word + b];  // after the 8-byte segment table
  return value;
}

// The word a struct or list pointer at `word` points to: offset in bits 2-31.
std::size_t target_of(const std::vector<std::uint8_t>& bytes, std::size_t word) {
  // Narrowing to 32 bits drops the size half of the pointer. The signed shift then removes the two
  // kind bits and keeps the sign, as an offset may point backwards.
  const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(word_at(bytes, word))) >> 2;
  // Offsets count from the word after the pointer: a pointer at word 3 with low half 5 has kind 1
  // and offset 1, and leads to word 3 + 1 + 1 = 5.
  return static_cast<std::size_t>(static_cast<std::int64_t>(word) + 1 + offset);
}

std::vector<std::uint8_t> written(const ProfileReport& report) {
  auto file = zur_package::testing::memory_file();
  // The writer owns the descriptor it is given, so it gets a duplicate and the memory file stays
  // open here to be read back.
  const auto done = report.write(zur_common::FileDescriptor(::dup(file.get())));
  EXPECT_TRUE(done.has_value()) << done.error().message();
  return zur_package::testing::contents(file);
}

// Follows the pointers from the root to the tile list, its samples and their step, checking each
// pointer's sizes before using the words behind it. Positions come from the pointers themselves,
// so the order in which objects were allocated does not matter.
TEST(ProfileReportFile, TheBytesOfATinyReportSitWhereTheFormatPutsThem) {
  const std::vector<std::uint8_t> bytes = written(tiny_report());
  // Eight bytes of segment table and the root pointer are the least that the reads below touch.
  ASSERT_GE(bytes.size(), 16u);
  // One segment, its length in words the rest of the file.
  EXPECT_EQ(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24, 0);
  const std::uint32_t segment_words = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | bytes[7] << 24;
  ASSERT_EQ(bytes.size(), 8 + 8 * std::size_t{segment_words});

  // Root `Profile`: 2 data words, 1 pointer; version at bits 0-31, bits 32-63
  // unused, clockHz at bits 64-127.
  const std::uint64_t root_pointer = word_at(bytes, 0);
  // The two lowest bits give the pointer kind, 0 for a struct. In the upper half the low 16 bits
  // count data words and the high 16 bits count pointers.
  EXPECT_EQ(root_pointer & 3, 0u);
  EXPECT_EQ(root_pointer >> 32, 0x0001'0002u);
  const std::size_t root = target_of(bytes, 0);
  // Comparing the whole word also proves that the unused upper 32 bits are zero.
  EXPECT_EQ(word_at(bytes, root), 5u);
  EXPECT_EQ(word_at(bytes, root + 1), 0x0102030405060708u);

  // `tiles`: a list of structs of 1 data word and 1 pointer, one element.
  const std::size_t tiles_pointer = root + 2;
  EXPECT_EQ(word_at(bytes, tiles_pointer) & 3, 1u);
  // Element size 7 marks a list of structs, whose content begins with a tag word shaped like a
  // struct pointer. In the tag, the offset bits hold the element count instead.
  EXPECT_EQ(word_at(bytes, tiles_pointer) >> 32 & 7, 7u);
  const std::size_t tiles_tag = target_of(bytes, tiles_pointer);
  EXPECT_EQ(word_at(bytes, tiles_tag) >> 2 & 0x3FFFFFFF, 1u);
  EXPECT_EQ(word_at(bytes, tiles_tag) >> 32, 0x0001'0001u);
  // `TileProfile`: tile at bits 0-31, samples at pointer 0.
  EXPECT_EQ(word_at(bytes, tiles_tag + 1), 9u);
  // The first element starts right after the tag: its data word is at tag + 1 and its pointer at
  // tag + 2.
  const std::size_t samples_tag = target_of(bytes, tiles_tag + 2);
  EXPECT_EQ(word_at(bytes, samples_tag) >> 32, 0x0001'0001u);
  // `CycleSample`: start at bits 0-31, end at 32-63, the step at pointer 0.
  EXPECT_EQ(word_at(bytes, samples_tag + 1), 0x11223344'AABBCCDDu);
  // The step is laid out as the package's step plan: 3 data words, 4 pointers.
  const std::size_t step_pointer = samples_tag + 2;
  EXPECT_EQ(word_at(bytes, step_pointer) >> 32, 0x0004'0003u);
  const std::size_t step_data = target_of(bytes, step_pointer);
  EXPECT_EQ(word_at(bytes, step_data), 0x80000003'00000000u);  // index 0, source
  EXPECT_EQ(word_at(bytes, step_data + 1), 2u);  // depth 2, workKind 0 at bits 96-111
  EXPECT_EQ(word_at(bytes, step_data + 2), 3u);  // exchangePhase
}

TEST(ProfileReportFile, TheCompiledSchemaHasTheFormatsLayout) {
  namespace profile = zur_package::profile_capnp;
  struct Layout {
    capnp::StructSchema schema;
    unsigned data_words;
    unsigned pointers;
    std::vector<std::pair<const char*, unsigned>> fields;  // bit offset, or pointer index
  };
  // The number beside a field is read by the field's type, so 0 can stand for both version and
  // tiles: bit 0 of the data and pointer 0.
  const std::vector<Layout> layouts = {
      {capnp::Schema::from<profile::Profile>(), 2, 1, {{"version", 0}, {"clockHz", 64}, {"tiles", 0}}},
      {capnp::Schema::from<profile::TileProfile>(), 1, 1, {{"tile", 0}, {"samples", 0}}},
      {capnp::Schema::from<profile::CycleSample>(), 1, 1, {{"start", 0}, {"end", 32}, {"step", 0}}},
  };
  for (const Layout& layout : layouts) {
    const auto proto = layout.schema.getProto();
    const std::string name = proto.getDisplayName().cStr();
    EXPECT_EQ(proto.getStruct().getDataWordCount(), layout.data_words) << name;
    EXPECT_EQ(proto.getStruct().getPointerCount(), layout.pointers) << name;
    // A field added to the schema fails here until it is listed above.
    ASSERT_EQ(layout.schema.getFields().size(), layout.fields.size()) << name;
    for (const auto& [field, position] : layout.fields) {
      const auto slot = layout.schema.getFieldByName(field).getProto().getSlot();
      const auto type = slot.getType().which();
      // The schema counts a slot's offset in units of the field's own size: clockHz has offset 1,
      // and 1 * 64 = 64; end has offset 1, and 1 * 32 = 32. Types other than these two integers
      // give 0 and are compared as pointer indexes, so a field of another number type needs its
      // own width here.
      const unsigned bits = type == capnp::schema::Type::UINT32 ? 32 : type == capnp::schema::Type::UINT64 ? 64 : 0;
      EXPECT_EQ(bits == 0 ? slot.getOffset() : slot.getOffset() * bits, position) << name << "." << field;
    }
  }
  // The step is the package schema's own struct.
  const auto step_type = capnp::Schema::from<profile::CycleSample>().getFieldByName("step").getType();
  ASSERT_TRUE(step_type.isStruct());
  EXPECT_EQ(step_type.asStruct(), capnp::Schema::from<zur_package::application_capnp::ProfileStepPlan>());
}

TEST(ProfileReportFile, ReadsBackEqualThroughTheGeneratedReader) {
  ProfileReport report = tiny_report();
  // The last sample ends at 0, below its start, as after a counter wrap. The tiles 9, 1471 and 12
  // are out of order, and the last has no samples; all of it must come back unchanged.
  report.tiles.push_back(TileProfile{1471, {CycleSample{step(0, "gelu"), 1, 2}, CycleSample{step(1, "add"), 2, 0}}});
  report.tiles.push_back(TileProfile{12, {}});
  const auto read = zur_package::testing::read_profile_bytes(written(report));
  // The version is not part of the report in memory; the writer adds it.
  EXPECT_EQ(read.version, 5u);
  EXPECT_EQ(read.report, report);
  const auto empty = zur_package::testing::read_profile_bytes(written(ProfileReport{{}, 0}));
  EXPECT_EQ(empty.report, (ProfileReport{{}, 0}));
}

TEST(ProfileReportFile, AFailedWriteIsCapnpAndClosesTheFile) {
  // Opened for reading only, so that every write to it fails.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto done = tiny_report().write(zur_common::FileDescriptor(fd));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, PackageError::Kind::Capnp);
  // The descriptor number no longer names an open file, so ownership ended with the failed write.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

}  // namespace
