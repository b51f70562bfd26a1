#include "quorvel/read_file.hpp"

#include "quorvel/device_inputs.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "zur-common/testing/scratch.hpp"

namespace read_file_test {
namespace {

using quorvel::read_configuration_image;
using zur_common::testing::ScratchDir;
using zur_common::testing::write_text;

// A header announcing `count` register writes, followed by `records` of them.
std::string image(std::uint32_t count, std::uint32_t records) {
  std::string bytes("ZURCFG1\0", 8);
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>(count >> (8 * i));
  for (std::uint32_t k = 0; k < records; ++k) bytes += std::string("\x10\x20\x00\x00\x01\x00\x00\x00", 8);
  return bytes;
}

std::string image(std::uint32_t count) { return image(count, count); }

// A whole image of the given register writes.
std::string image_of(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& writes) {
  std::string bytes = image(static_cast<std::uint32_t>(writes.size()), 0);
  auto put = [&bytes](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(v >> (8 * i));
  };
  for (auto [offset, value] : writes) {
    put(offset);
    put(value);
  }
  return bytes;
}

// Runs `work` on a thread whose whole stack is `stack_bytes`, as the main
// thread of a program started under a small `ulimit -s` is.
void on_small_stack(std::size_t stack_bytes, std::function<void()> work) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, stack_bytes), 0);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attributes,
      [](void* task) -> void* {
        (*static_cast<std::function<void()>*>(task))();
        return nullptr;
      },
      &work);
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(started, 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The whole chain, outer first, joined by " <- ".
std::string chain(const zur_common::Error& error) {
  std::string text = error.message;
  for (auto cause = error.source; cause; cause = cause->source) text += " <- " + cause->message;
  return text;
}

TEST(ReadConfigurationImage, ReadsWholeImages) {
  ScratchDir dir;
  for (const std::string& contents : {image(0), image(2), image(0x20000)}) {
    const auto path = dir.path() / "capture.zurcfg";
    write_text(path, contents);
    auto read = read_configuration_image(path);
    ASSERT_TRUE(read) << chain(read.error());
    EXPECT_EQ(as_text(*read), contents);
  }
}

// Every image whose length does not follow from its header is refused as it
// is read, naming the file, its size and the size the header announces; a
// header announcing more writes than the register window has registers is
// refused without reading past it.
TEST(ReadConfigurationImage, RefusesMalformedImagesNamingTheFileAndBothSizes) {
  ScratchDir dir;
  struct Case {
    std::string what;
    std::string contents;
    std::string error;
  };
  const std::string two = image(2);
  const std::vector<Case> cases{
      {"short of its records", two.substr(0, 20),
       "bad configuration image size: 20 bytes where its header announces 2 register writes in 28 bytes"},
      {"one byte too many", two + "x",
       "bad configuration image size: 29 bytes where its header announces 2 register writes in 28 bytes"},
      {"a megabyte too many", two + std::string(1 << 20, 'x'),
       "bad configuration image size: 1048604 bytes where its header announces 2 register writes in 28 bytes"},
      {"count larger than the file", image(0x20000000, 3),
       "bad configuration image size: its header announces 536870912 register writes in 4294967308 bytes, more "
       "than the 131072 writes in 1048588 bytes that the device's 0x80000-byte register window takes"},
      {"one write more than the window has registers", image(0x20001, 0),
       "bad configuration image size: its header announces 131073 register writes in 1048596 bytes, more than the "
       "131072 writes in 1048588 bytes that the device's 0x80000-byte register window takes"},
      {"no magic", "ZURCFG2" + std::string(1, '\0') + std::string(100, 'x'),
       "bad configuration image: it does not begin with \"ZURCFG1\" and a zero byte"},
      {"shorter than a header", "ZURCFG1", "bad configuration image: 7 bytes, shorter than its 12-byte header"},
      {"empty file", "", "bad configuration image: 0 bytes, shorter than its 12-byte header"},
  };
  for (const Case& c : cases) {
    const auto path = dir.path() / "capture.zurcfg";
    write_text(path, c.contents);
    auto read = read_configuration_image(path);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(chain(read.error()), "read " + path.string() + " <- " + c.error) << c.what;
  }
}

// Every write's offset is checked as the image is read, so that a capture
// the device can never replay is refused before anything is built for it:
// the error names the file, the write's index and the register window.
TEST(ReadConfigurationImage, RefusesWritesOutsideTheRegisterWindowNamingTheWrite) {
  ScratchDir dir;
  const auto path = dir.path() / "capture.zurcfg";
  const std::string window =
      "outside the device's 0x80000-byte register window, whose registers sit at the multiples of 4 from 0x0 to "
      "0x7fffc";
  struct Case {
    std::string what;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
    std::string error;  // empty: the image is read
  };
  const std::vector<Case> cases{
      {"first and last registers of the window", {{0x0, 1}, {0x302C, 5}, {0x7FFFC, 2}}, ""},
      {"the last word of the address space", {{0x10, 1}, {0xFFFFFFFC, 2}},
       "register write 1 (counting from 0) writes offset 0xfffffffc, " + window},
      {"one register past the window", {{0x10, 1}, {0x20, 1}, {0x80000, 3}},
       "register write 2 (counting from 0) writes offset 0x80000, " + window},
      {"an offset inside a register", {{0x12, 1}, {0x20, 1}},
       "register write 0 (counting from 0) writes offset 0x12, " + window},
  };
  for (const Case& c : cases) {
    write_text(path, image_of(c.writes));
    auto read = read_configuration_image(path);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.what << ": " << chain(read.error());
      EXPECT_EQ(as_text(*read), image_of(c.writes)) << c.what;
      continue;
    }
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(chain(read.error()), "read " + path.string() + " <- bad configuration image: " + c.error) << c.what;
  }
}

// The read buffer stays off the stack: a program started under a small
// stack limit reads its capture and its files as any other does.
TEST(ReadFile, ReadsOnASmallStack) {
  ScratchDir dir;
  const auto capture = dir.path() / "capture.zurcfg";
  const auto large = dir.path() / "large.bin";
  write_text(capture, image(2));
  const std::string contents(200 * 1024, 'q');
  write_text(large, contents);
  std::expected<std::vector<std::uint8_t>, zur_common::Error> image_read = std::vector<std::uint8_t>{};
  std::expected<std::vector<std::uint8_t>, zur_common::ReadFileError> file_read = std::vector<std::uint8_t>{};
  on_small_stack(64 * 1024, [&] {
    image_read = read_configuration_image(capture);
    file_read = quorvel::read_file(large);
  });
  ASSERT_TRUE(image_read) << chain(image_read.error());
  EXPECT_EQ(as_text(*image_read), image(2));
  ASSERT_TRUE(file_read) << file_read.error().message();
  EXPECT_EQ(as_text(*file_read), contents);
}

// A stream is read no further than its header allows: /dev/zero ends at
// once, and of a pipe whose header announces four billion writes nothing
// past the header is taken.
TEST(ReadConfigurationImage, StopsStreamsAtTheirHeader) {
  auto zeros = read_configuration_image("/dev/zero");
  ASSERT_FALSE(zeros);
  EXPECT_EQ(chain(zeros.error()),
            "read /dev/zero <- bad configuration image: it does not begin with \"ZURCFG1\" and a zero byte");

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string announced = image(0xFFFFFFFF, 0) + std::string(4096, '\0');
  ASSERT_EQ(::write(ends[1], announced.data(), announced.size()), static_cast<ssize_t>(announced.size()));
  ::close(ends[1]);
  const std::string path = "/proc/self/fd/" + std::to_string(ends[0]);
  auto endless = read_configuration_image(path);
  ASSERT_FALSE(endless);
  EXPECT_EQ(chain(endless.error()),
            "read " + path +
                " <- bad configuration image size: its header announces 4294967295 register writes in 34359738372 "
                "bytes, more than the 131072 writes in 1048588 bytes that the device's 0x80000-byte register "
                "window takes");
  char rest[8192];
  EXPECT_EQ(::read(ends[0], rest, sizeof rest), 4096);
  ::close(ends[0]);

  ASSERT_EQ(::pipe(ends), 0);
  const std::string longer = image(1) + "trailing";
  ASSERT_EQ(::write(ends[1], longer.data(), longer.size()), static_cast<ssize_t>(longer.size()));
  ::close(ends[1]);
  auto piped = read_configuration_image("/proc/self/fd/" + std::to_string(ends[0]));
  ::close(ends[0]);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().source->message,
            "bad configuration image size: more than 20 bytes where its header announces 1 register write in 20 "
            "bytes");
}

TEST(ReadConfigurationImage, ReportsTheSystemsErrorsUnderThePath) {
  ScratchDir dir;
  auto missing = read_configuration_image(dir.path() / "none.zurcfg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(chain(missing.error()), "read " + (dir.path() / "none.zurcfg").string() + " <- No such file or directory");
  auto directory = read_configuration_image(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(chain(directory.error()), "read " + dir.path().string() + " <- Is a directory");
}

// Every road that loads the device reads its configuration through the
// reader above, so a malformed capture is refused there with its sizes, and
// /dev/zero given as the capture ends at once instead of filling memory.
TEST(ReadConfigurationImage, DeviceRoadsReadTheCaptureThroughTheCheck) {
  ScratchDir dir;
  const auto boot = dir.path() / "boot.elf";
  const auto capture = dir.path() / "capture.zurcfg";
  write_text(boot, "boot");
  write_text(capture, image(1));
  auto inputs = quorvel::read_device_files(capture, boot);
  ASSERT_TRUE(inputs) << inputs.error().message;
  EXPECT_EQ(as_text(inputs->configuration), image(1));
  EXPECT_EQ(as_text(inputs->bootloader), "boot");

  auto zeros = quorvel::read_device_files("/dev/zero", boot);
  ASSERT_FALSE(zeros);
  EXPECT_EQ(chain(zeros.error()),
            "read /dev/zero <- bad configuration image: it does not begin with \"ZURCFG1\" and a zero byte");

  auto missing = quorvel::read_device_files(dir.path() / "none.zurcfg", boot);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "read " + (dir.path() / "none.zurcfg").string());
}

}  // namespace
}  // namespace read_file_test
