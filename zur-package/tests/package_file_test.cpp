/*
 * Tests reading and writing of package files at the level of bytes. Packages are written to memory
 * and read back, compared with a layout spelled out word by word, or replaced by messages built
 * directly with the schema's builders to hold values the writer would not produce. The refusal
 * tests mostly start from one acceptable message and change a single thing, so the expected error
 * can only come from that change. The last tests cover large packages, failing files, replacement
 * on disk and the log lines.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include "package_test_support.hpp"
#include "zur-common/log.hpp"
#include "zur-package/application.capnp.h"

namespace package_file_test {

namespace {

using namespace zur_package;
using namespace zur_package::testing;
namespace schema = zur_package::application_capnp;

// The flat array starts with the segment table, so these bytes are a complete file as the reader
// expects it. They are copied because the array is freed on return.
std::vector<std::uint8_t> message_bytes(capnp::MessageBuilder& message) {
  auto words = capnp::messageToFlatArray(message);
  auto bytes = words.asBytes();
  return {bytes.begin(), bytes.end()};
}

// A message with the header a reader accepts and one empty tile, for tests
// that then change one thing.
schema::Application::Builder accepted_root(capnp::MessageBuilder& message) {
  auto root = message.initRoot<schema::Application>();
  root.setVersion(5);
  root.setTarget("zur21");
  root.setTileMemoryBase(0x4C000);
  root.setTileMemorySize(0x9C000);
  root.setCompilerVersion("0.1.0");
  // One tile is needed because an application without tiles is invalid. Tests that add a profile
  // plan give it the same tile number, 3.
  root.initTiles(1)[0].setPhysicalTile(3);
  return root;
}

TEST(PackageFile, FullPackageRoundTripsToAnEqualPackageAndTheSameBytes) {
  Application app = full_package(1472);
  auto bytes = package_bytes(app);
  auto read = read_bytes(bytes);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->tiles.size(), 1472u);
  EXPECT_TRUE(*read == app);
  // Equal packages could still be stored differently; writing the package that was read must give
  // the same bytes again.
  EXPECT_EQ(package_bytes(*read), bytes);
}

TEST(PackageFile, ReaderIgnoresBytesAfterTheMessageAndReadsFromTheFilePosition) {
  auto bytes = package_bytes(full_package(8));
  // 24 bytes before the message and 5 after it.
  std::vector<std::uint8_t> framed(24 + bytes.size() + 5, 0xEE);
  // A reader that began at offset 0 would take the 0xEE filler for a segment table, so success
  // shows that it starts at the file position.
  std::copy(bytes.begin(), bytes.end(), framed.begin() + 24);
  auto file = memory_file(framed);
  ::lseek(file.get(), 24, SEEK_SET);
  auto read = Application::read(std::move(file));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(*read == full_package(8));
}

// The tiny package below is laid out word by word as the writer builds it:
// objects follow each other in the order they are created, one segment.
std::uint64_t struct_ptr(std::int32_t offset, std::uint16_t data, std::uint16_t ptrs) {
  // The offset counts words from the end of the pointer itself and sits above two kind bits, which
  // are 0 for a struct. The pointer in word 9 with offset 15 therefore leads to word 9 + 1 + 15 =
  // 25.
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset) << 2)) |
         (std::uint64_t{data} << 32) | (std::uint64_t{ptrs} << 48);
}
// Element size tags: 2 byte, 4 four-byte, 7 composite (count = words).
std::uint64_t list_ptr(std::int32_t offset, std::uint32_t size_tag, std::uint32_t count) {
  // Kind 1 marks a list; the upper half holds the size tag in three bits and the count above them.
  // The count of a text includes its terminator, so "0.1.0" has 6. A composite list counts its
  // words without the tag word, so the single tile in words 18 to 20 has 3.
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset) << 2) | 1) |
         (static_cast<std::uint64_t>(size_tag | (count << 3)) << 32);
}
// The word before the elements of a composite list. It has the shape of a struct pointer, with the
// number of elements where the offset would be.
std::uint64_t tag(std::uint32_t elements, std::uint16_t data, std::uint16_t ptrs) {
  return (std::uint64_t{elements} << 2) | (std::uint64_t{data} << 32) | (std::uint64_t{ptrs} << 48);
}
// The message is little-endian, so the low half is the field that comes first in the file.
std::uint64_t pair32(std::uint32_t low, std::uint32_t high) { return low | (std::uint64_t{high} << 32); }
// Holds at most 8 characters. The bytes left at zero serve as the terminator; "exchange" fills its
// word, so the table adds a zero word after it.
std::uint64_t chars(const char* text) {
  std::uint64_t word = 0;
  std::memcpy(&word, text, std::strlen(text));
  return word;
}

// Pins the file format itself: a round trip alone would still pass if writer and reader changed
// together.
TEST(PackageFile, TinyPackageHasTheGoldenBytes) {
  Application app;
  app.tiles = {TileImage{0, 0x4C010, 0, 0x58000, {}}};
  // The command offset 16 and the different command and mark counts, 2 and 3, make swapped fields
  // show up in the words below.
  app.host_exchange = HostExchange{0, 1, 16, {HostPage{1, 0x1000}}, {1}, {HostCall{"run", 2, 3, 1, {}, {}, {}, {}}}};
  app.entry_points = {EntryPoint{"run", 0, 0}};
  app.profile_tiles = {
      TileProfilePlan{0, {ProfileStep{0, 0x80000004, 0, ProfileWorkKind::Exchange, 9, "", "exchange", {}, {}}}}};

  // The segment table comes first, so message word n is entry n + 1 here. With 68 message words
  // the file has 69 words, or 552 bytes.
  const std::vector<std::uint64_t> words = {
      pair32(0, 68),                // segment table: one segment of 68 words
      struct_ptr(0, 2, 12),         // 0: root -> Application at 1
      pair32(5, 0x4C000),           // 1: version, tileMemoryBase
      pair32(0x9C000, 0),           // 2: tileMemorySize
      list_ptr(11, 2, 6),           // 3: compilerVersion -> 15
      list_ptr(11, 2, 6),           // 4: target -> 16
      list_ptr(11, 7, 3),           // 5: tiles -> 17
      list_ptr(15, 7, 0),           // 6: inputs -> 22, empty but present
      list_ptr(15, 7, 0),           // 7: outputs -> 23
      list_ptr(15, 7, 0),           // 8: weights -> 24
      struct_ptr(15, 2, 3),         // 9: hostExchange -> 25
      list_ptr(34, 7, 2),           // 10: entryPoints -> 45
      list_ptr(37, 7, 0),           // 11: deviceConfigWrites -> 49
      list_ptr(37, 7, 2),           // 12: profileTiles -> 50
      list_ptr(52, 7, 0),           // 13: debugSymbols -> 66
      list_ptr(52, 7, 0),           // 14: debugRegions -> 67
      chars("0.1.0"),               // 15
      chars("zur21"),               // 16
      tag(1, 2, 1),                 // 17: one TileImage
      pair32(0, 0x4C010),           // 18: physicalTile, entryAddress
      pair32(0, 0x58000),           // 19: reserved, runtimeStateAddress
      list_ptr(0, 7, 0),            // 20: segments -> 21
      tag(0, 2, 1),                 // 21: no segments
      tag(0, 0, 4),                 // 22: no inputs
      tag(0, 0, 4),                 // 23: no outputs
      tag(0, 0, 4),                 // 24: no weights
      pair32(0, 1),                 // 25: initialMark, commandPage
      16,                           // 26: commandOffset
      list_ptr(2, 7, 2),            // 27: pages -> 30
      list_ptr(4, 4, 1),            // 28: attachedPages -> 33
      list_ptr(4, 7, 7),            // 29: calls -> 34
      tag(1, 2, 0),                 // 30: one HostPage
      pair32(1, 0),                 // 31: id; bits 32-63 unused
      0x1000,                       // 32: size at bit 64
      pair32(1, 0),                 // 33: attached page 1
      tag(1, 2, 5),                 // 34: one HostCall
      pair32(2, 3),                 // 35: command, markCount
      pair32(0, 0),                 // 36: invocations 1 stored as 0 at bits 64-95
      list_ptr(4, 2, 4),            // 37: name -> 42
      list_ptr(4, 7, 0),            // 38: inputs -> 43
      list_ptr(4, 7, 0),            // 39: outputs -> 44
      list_ptr(4, 4, 0),            // 40: inputBatchEnds, empty, at 45
      list_ptr(3, 4, 0),            // 41: outputBatchEnds, empty, at 45
      chars("run"),                 // 42
      tag(0, 4, 0),                 // 43
      tag(0, 4, 0),                 // 44
      tag(1, 1, 1),                 // 45: one EntryPoint
      pair32(0, 0),                 // 46: reserved0, reserved1
      list_ptr(0, 2, 4),            // 47: name -> 48
      chars("run"),                 // 48
      tag(0, 1, 0),                 // 49: no configuration writes
      tag(1, 1, 1),                 // 50: one TileProfilePlan
      pair32(0, 0),                 // 51: tile
      list_ptr(0, 7, 7),            // 52: steps -> 53
      tag(1, 3, 4),                 // 53: one ProfileStepPlan
      pair32(0, 0x80000004),        // 54: index, source
      pair32(0, 0),                 // 55: depth, workKind exchange at bit 96
      pair32(9, 0),                 // 56: exchangePhase at bit 128
      list_ptr(3, 2, 1),            // 57: name "" -> 61
      list_ptr(3, 2, 9),            // 58: label -> 62
      list_ptr(4, 7, 0),            // 59: metadata -> 64
      list_ptr(4, 7, 0),            // 60: exchangeActivity -> 65
      0,                            // 61: ""
      chars("exchange"), 0,         // 62, 63: "exchange" and its terminator
      tag(0, 0, 2),                 // 64
      tag(0, 2, 0),                 // 65
      tag(0, 1, 1),                 // 66
      tag(0, 2, 1),                 // 67
  };
  std::vector<std::uint8_t> golden(words.size() * 8);
  std::memcpy(golden.data(), words.data(), golden.size());

  auto bytes = package_bytes(app);
  // Must stop the test on a mismatch, because the loop below reads as many words as the golden
  // table has.
  ASSERT_EQ(bytes.size(), golden.size());
  for (std::size_t w = 0; w < words.size(); ++w) {
    std::uint64_t actual = 0;
    std::memcpy(&actual, bytes.data() + w * 8, 8);
    // The cast to a signed type lets file word 0, the segment table, print as message word -1.
    EXPECT_EQ(actual, words[w]) << "file word " << w << " (message word " << static_cast<long>(w) - 1 << ")";
  }
  // Reads the bytes made by hand, not the written ones, so the reader is checked independently of
  // the writer.
  auto read = read_bytes(golden);
  ASSERT_TRUE(read) << read.error().message();
  // A field is stored combined by exclusive or with its default. The default here is 1, so the
  // stored 0 must read as 1.
  EXPECT_EQ(read->host_exchange.calls.at(0).invocations, 1u);
  EXPECT_TRUE(*read == app);
}

TEST(PackageFile, HeaderFieldsOtherThanTheCurrentOnesAreIncompatible) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas capture nothing.
    void (*change)(schema::Application::Builder);
  };
  const Case cases[] = {
      {"version 4", [](schema::Application::Builder r) { r.setVersion(4); }},
      {"target zur2", [](schema::Application::Builder r) { r.setTarget("zur2"); }},
      {"memory base", [](schema::Application::Builder r) { r.setTileMemoryBase(0x4C004); }},
      {"memory size 0x9B000", [](schema::Application::Builder r) { r.setTileMemorySize(0x9B000); }},
  };
  for (const auto& c : cases) {
    capnp::MallocMessageBuilder message;
    // The header is complete before the change is applied, so each case is wrong in exactly one
    // field.
    c.change(accepted_root(message));
    auto read = read_bytes(message_bytes(message));
    ASSERT_FALSE(read) << c.name;
    // Compares the kind and the rule text together; the next check adds the prefix of the message.
    EXPECT_EQ(read.error(), PackageError::invalid("incompatible package header")) << c.name;
    EXPECT_EQ(read.error().message(), "invalid package: incompatible package header") << c.name;
  }
}

TEST(PackageFile, ShortDataSectionsReadTheirMissingFieldsAsDefaults) {
  // An Application of one data word has no tileMemorySize: 0, incompatible.
  {
    capnp::MallocMessageBuilder message;
    // One data word has room for the version and the memory base only. The memory size would be in
    // the second word, which does not exist, so it reads as 0.
    auto root = message.getRoot<capnp::AnyPointer>().initAsAnyStruct(1, 2);
    std::uint32_t header[2] = {5, 0x4C000};
    std::memcpy(root.getDataSection().begin(), header, 8);
    // Pointer 1 is the target, as the golden words show; pointer 0, the compiler version, stays
    // null.
    root.getPointerSection()[1].setAs<capnp::Text>("zur21");
    auto read = read_bytes(message_bytes(message));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), PackageError::invalid("incompatible package header"));
  }
  // A host call of one data word and one pointer (laid out like an entry
  // point) reads as one invocation.
  {
    capnp::MallocMessageBuilder message;
    auto root = accepted_root(message);
    auto exchange = root.initHostExchange();
    exchange.setCommandPage(1);
    auto page = exchange.initPages(1)[0];
    page.setId(1);
    page.setSize(64);
    // The typed builder would accept only host calls, so the struct is reopened as untyped to
    // reach its pointers. The pages are set before this, as the typed builder is moved from.
    capnp::AnyStruct::Builder any = kj::mv(exchange);
    // Pointer 2 holds the calls. An entry point has 1 data word and 1 pointer where a host call
    // has 2 and 5, so each call read from this list is cut short.
    auto calls = any.getPointerSection()[2].initAs<capnp::List<schema::EntryPoint>>(1);
    calls[0].setReserved0(7);
    calls[0].setName("run");
    auto read = read_bytes(message_bytes(message));
    ASSERT_TRUE(read) << read.error().message();
    const auto& call = read->host_exchange.calls.at(0);
    EXPECT_EQ(call.name, "run");
    // The reserved field fills the first 32 bits, where a host call keeps its command, so the 7
    // comes back as the command.
    EXPECT_EQ(call.command, 7u);
    // The invocations start at bit 64, past the single data word, so the default of 1 applies.
    EXPECT_EQ(call.invocations, 1u);
    EXPECT_TRUE(call.inputs.empty() && call.input_batch_ends.empty());
  }
  // Null lists read as empty lists.
  {
    capnp::MallocMessageBuilder message;
    // The builder is not needed: beyond the header and one tile nothing is set, which leaves the
    // other lists as null pointers.
    accepted_root(message);
    auto read = read_bytes(message_bytes(message));
    ASSERT_TRUE(read) << read.error().message();
    Application expected;
    // Only the tile number was set, so the addresses of the tile read as 0.
    expected.tiles = {TileImage{3, 0, 0, 0, {}}};
    EXPECT_TRUE(*read == expected);
  }
}

TEST(PackageFile, InvalidUtf8IsRefusedBeforeTheMemoryFieldsAreChecked) {
  capnp::MallocMessageBuilder message;
  auto root = accepted_root(message);
  // The byte 0xC3 opens a sequence of two bytes, but 0x28 cannot continue one. The faulty sequence
  // starts at index 3, the offset the message must name.
  const char bad[] = {'z', 'u', 'r', '\xC3', '\x28'};
  root.setTarget(capnp::Text::Reader(bad, sizeof bad));
  // A second fault, which alone would give the incompatible header error. Getting the UTF-8 error
  // instead shows which check comes first.
  root.setTileMemorySize(0x9B000);
  auto read = read_bytes(message_bytes(message));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, PackageError::Kind::Utf8);
  EXPECT_EQ(read.error().message(), "invalid UTF-8 text: invalid utf-8 sequence at offset 3");

  // Texts deeper in the package are checked as well.
  capnp::MallocMessageBuilder nested;
  auto step = accepted_root(nested).initProfileTiles(1)[0];
  step.setTile(3);
  // These four bytes would decode to 0x110000, one past the last Unicode code point, so a check of
  // lead and continuation bytes alone would let them through.
  step.initSteps(1)[0].initMetadata(1)[0].setValue(capnp::Text::Reader("\xF4\x90\x80\x80", 4));
  read = read_bytes(message_bytes(nested));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, PackageError::Kind::Utf8);
}

TEST(PackageFile, UndefinedEnumerationValuesAreSchemaEnumErrors) {
  {
    capnp::MallocMessageBuilder message;
    auto plan = accepted_root(message).initProfileTiles(1)[0];
    plan.setTile(3);
    // The cast puts a number into the message that has no enumerator, as a file from another
    // schema might hold.
    plan.initSteps(1)[0].setWorkKind(static_cast<schema::ProfileWorkKind>(7));
    auto read = read_bytes(message_bytes(message));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), PackageError::schema_enum(7));
    EXPECT_EQ(read.error().message(),
              "unknown schema enum value: Enum value or union discriminant 7 was not present in the schema.");
  }
  {
    capnp::MallocMessageBuilder message;
    auto plan = accepted_root(message).initProfileTiles(1)[0];
    plan.setTile(3);
    // The activity kind is a separate enumeration read at another place, and an undefined value
    // there must give the same kind of error.
    plan.initSteps(1)[0].initExchangeActivity(1)[0].setKind(static_cast<schema::ProfileActivityKind>(3));
    auto read = read_bytes(message_bytes(message));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), PackageError::schema_enum(3));
  }
}

TEST(PackageFile, ReadPackagesAreValidated) {
  capnp::MallocMessageBuilder message;
  auto root = accepted_root(message);
  // Dividing 0x3046 by 4 leaves 2, so the offset is unaligned. With a single write the duplicate
  // half of the rule cannot be the cause.
  root.initDeviceConfigWrites(1)[0].setOffset(0x3046);
  auto read = read_bytes(message_bytes(message));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), PackageError::invalid("unaligned or duplicate device configuration write"));
}

// By default a Cap'n Proto reader stops after traversing 64 MiB, so a package of this size reads
// only if that limit is raised.
TEST(PackageFile, PackageOver64MiBReads) {
  std::vector<std::uint8_t> bytes;
  {
    Application app;
    for (std::uint32_t t = 0; t < 120; ++t) {
      // Each segment fills the whole tile memory of 638,976 bytes, so 120 tiles hold 76,677,120
      // bytes of data against the 67,108,864 of 64 MiB.
      app.tiles.push_back(TileImage{t, 0x4C010, 0, 0x58000, {Segment{0x4C000, 0x9C000, 5, filled(0x9C000, 1)}}});
    }
    // Only the bytes outlive this block; the application is freed before the package is read into
    // a second one.
    bytes = package_bytes(app);
  }
  // Guards the test itself: a smaller package would pass without ever reaching the limit.
  ASSERT_GT(bytes.size(), std::size_t{64} << 20);
  auto read = read_bytes(bytes);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->tiles.size(), 120u);
  EXPECT_EQ(read->tiles.back().segments.at(0).data, filled(0x9C000, 1));
}

TEST(PackageFile, EmptyPackageIsNotWritten) {
  auto file = memory_file();
  // The call gets the bare descriptor and the test keeps the file, so its contents can be looked
  // at afterwards.
  auto written = Application{}.write(file.get());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "invalid package: application has no tiles");
  // Not a single byte may be there, so validation has to come before the first write.
  EXPECT_TRUE(contents(file).empty());
}

TEST(PackageFile, WriteFailuresAreCapnpErrors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  auto written = full_package(8).write(fds[0]);  // the read end cannot be written
  ::close(fds[0]);
  ASSERT_FALSE(written);
  // The system call fails inside the library's writer, so the error counts as a library failure
  // and not as `Io`.
  EXPECT_EQ(written.error().kind, PackageError::Kind::Capnp);
}

TEST(PackageFile, MalformedFilesAreCapnpErrors) {
  // The second file ends after four bytes, in the middle of the first word of the segment table:
  // the count is there but the segment's size is not.
  for (std::vector<std::uint8_t> bytes : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0, 0, 0, 0}}) {
    auto read = read_bytes(bytes);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, PackageError::Kind::Capnp) << read.error().message();
  }
  // A segment table that announces far more than the file holds.
  std::vector<std::uint8_t> forged = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F};
  auto read = read_bytes(forged);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, PackageError::Kind::Capnp);
  // The text must name the short file, which shows that the read failed at its end and not for
  // another reason. The table announces 0x7FFFFFFF words, close to 16 GiB.
  EXPECT_NE(read.error().text.find("premature end of file"), std::string::npos) << read.error().text;
}

TEST(PackageFile, WriteFileReplacesTheTargetThroughATemporaryFile) {
  // The process number keeps test runs at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("zur-package-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "quorvel.zurexe";
  { std::ofstream(path) << "earlier"; }

  ASSERT_TRUE(full_package(8).write_file(path));
  auto read = Application::read(FileDescriptor(::open(path.c_str(), O_RDONLY)));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(*read == full_package(8));

  // A package that fails validation leaves the earlier file untouched.
  EXPECT_FALSE(Application{}.write_file(path));
  // The size still equals that of the package written above, so the refused write neither emptied
  // nor replaced it.
  EXPECT_EQ(std::filesystem::file_size(path), package_bytes(full_package(8)).size());
  // A missing directory is an I/O error.
  auto missing = full_package(8).write_file(dir / "missing" / "p.zurexe");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, PackageError::Kind::Io);
  // Just the package itself may be left, so neither the successful write nor the refused one has
  // left a temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  std::filesystem::remove_all(dir);
}

TEST(PackageFile, ReadingAndWritingLogTheirEvents) {
  std::ostringstream sink;
  // Sends the log to a string that the test can compare line by line.
  zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Text}, &sink);
  Application app = full_package(8);
  auto bytes = package_bytes(app);
  ASSERT_TRUE(read_bytes(bytes));
  // The refused package must add no line: the expected list has nothing for this call.
  EXPECT_FALSE(Application{}.write(memory_file().get()));
  // Ends the capture before the sink goes out of scope, so later log lines do not reach a
  // destroyed stream.
  zur_common::log::install({zur_common::log::Filter{zur_common::log::Level::Off, {}}, zur_common::log::Format::Text});

  std::vector<std::string> lines;
  std::istringstream in(sink.str());
  // Drops everything up to the first space, leaving the level, which keeps the blank in front of
  // INFO. A line without a space stays whole, because npos + 1 wraps to 0.
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
  const std::vector<std::string> expected = {
      " INFO zur_package: writing application package tiles=8",
      " INFO zur_package: application package written",
      " INFO zur_package: reading application package",
      " INFO zur_package: application package read tiles=8 compiler=\"0.1.0\"",
  };
  // Comparing whole lists also checks the order of the events and that no extra line appears.
  EXPECT_EQ(lines, expected);
}

}  // namespace

}  // namespace package_file_test
