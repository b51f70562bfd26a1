#include "quorvel/read_file.hpp"

#include "quorvel/device_inputs.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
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

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The image is read no further than decides what the replay makes of it, so a
// file or stream far larger than its header allows never reaches memory.
TEST(ReadConfigurationImage, ReadsNoFurtherThanTheHeaderAllows) {
  ScratchDir dir;
  struct Case {
    std::string what;
    std::string contents;
    std::string read;
  };
  const std::string two = image(2);
  const std::string long_tail(1 << 20, 'x');
  const std::vector<Case> cases{
      {"whole image", two, two},
      {"empty image", image(0), image(0)},
      {"one byte too many", two + "x", two + "x"},
      {"a megabyte too many", two + long_tail, two + "x"},
      {"short of its records", two.substr(0, 20), two.substr(0, 20)},
      {"count larger than the file", image(0x20000000, 3), image(0x20000000, 3)},
      {"no magic", "ZURCFG2" + std::string(1, '\0') + long_tail, "ZURCFG2" + std::string(1, '\0') + "xxxx"},
      {"shorter than a header", "ZURCFG1", "ZURCFG1"},
      {"empty file", "", ""},
  };
  for (const Case& c : cases) {
    const auto path = dir.path() / "capture.zurcfg";
    write_text(path, c.contents);
    auto read = read_configuration_image(path);
    ASSERT_TRUE(read) << c.what << ": " << read.error().message();
    EXPECT_EQ(as_text(*read), c.read) << c.what;
  }
}

TEST(ReadConfigurationImage, StopsEndlessStreamsAndReportsTheSystemsErrors) {
  auto zeros = read_configuration_image("/dev/zero");
  ASSERT_TRUE(zeros) << zeros.error().message();
  EXPECT_EQ(as_text(*zeros), std::string(12, '\0'));

  ScratchDir dir;
  auto missing = read_configuration_image(dir.path() / "none.zurcfg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  auto directory = read_configuration_image(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), std::errc::is_a_directory);
}

// Every road that loads the device reads its configuration through the bound,
// so /dev/zero given as the capture ends at once instead of filling memory.
TEST(ReadConfigurationImage, DeviceRoadsReadTheCaptureWithinItsBound) {
  ScratchDir dir;
  const auto boot = dir.path() / "boot.elf";
  write_text(boot, "boot");
  auto inputs = quorvel::read_device_files("/dev/zero", boot);
  ASSERT_TRUE(inputs) << inputs.error().message;
  EXPECT_EQ(as_text(inputs->configuration), std::string(12, '\0'));
  EXPECT_EQ(as_text(inputs->bootloader), "boot");

  auto missing = quorvel::read_device_files(dir.path() / "none.zurcfg", boot);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "read " + (dir.path() / "none.zurcfg").string());
}

}  // namespace
}  // namespace read_file_test
