// A malformed configuration capture given to the built program ends the run
// at its start-up checks, naming the file and its sizes, before anything is
// compiled: no package is written and the run never reaches the device.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/tests/road_test_support.hpp"

namespace configuration_capture_shell_test {

namespace {

namespace rt = quorvel_road_test;
using zur_common::testing::ScratchDir;

// A header announcing `count` register writes, followed by `records` of them.
std::string image(std::uint32_t count, std::uint32_t records) {
  // The explicit length 8 keeps the NUL that ends the magic, which a plain C string would drop.
  std::string bytes("ZURCFG1\0", 8);
  // The count goes in low byte first, so 0x40000 becomes the bytes 00 00 04 00.
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>(count >> (8 * i));
  // Each record is eight bytes, a little-endian register offset (0x2010) and then the value 1.
  // Since count and records are independent, image(2, 1) is 12 + 8 = 20 bytes long while its
  // header calls for 12 + 16 = 28.
  for (std::uint32_t k = 0; k < records; ++k) bytes += std::string("\x10\x20\x00\x00\x01\x00\x00\x00", 8);
  return bytes;
}

TEST(ConfigurationCaptureShell, MalformedCapturesEndTheRunBeforeTheBuild) {
  rt::use_test_kernel_cache();
  const ScratchDir scratch("quorvel-capture-shell");
  struct Case {
    std::string what;
    std::string contents;
    std::string cause;
  };
  // The register limit follows from the window: 0x80000 / 4 = 131072 writes, which with the header
  // take 12 + 8 * 131072 = 1048588 bytes. The stray write uses offset 0xfffffffc, a multiple of 4,
  // so only its range is wrong.
  const std::vector<Case> cases{
      {"too short", image(2, 1),
       "bad configuration image size: 20 bytes where its header announces 2 register writes in 28 bytes"},
      {"too long", image(2, 3),
       "bad configuration image size: 36 bytes where its header announces 2 register writes in 28 bytes"},
      {"more writes than the register window takes", image(0x40000, 1),
       "bad configuration image size: its header announces 262144 register writes in 2097164 bytes, more than "
       "the 131072 writes in 1048588 bytes that the device's 0x80000-byte register window takes"},
      {"no header", "ZURCFG1", "bad configuration image: 7 bytes, shorter than its 12-byte header"},
      {"a write outside the register window", image(2, 1) + std::string("\xfc\xff\xff\xff\x01\x00\x00\x00", 8),
       "bad configuration image: register write 1 (counting from 0) writes offset 0xfffffffc, outside the "
       "device's 0x80000-byte register window, whose registers sit at the multiples of 4 from 0x0 to 0x7fffc"},
      {"a directory", "", "Is a directory"},
  };
  // The cases share one capture path, so whatever the previous one left there is removed first, be
  // it a file or a directory.
  for (const Case& c : cases) {
    const auto capture = scratch.path() / "capture.zurcfg";
    const auto package = scratch.path() / "p.zurexe";
    std::filesystem::remove_all(capture);
    // This case is picked by its name, and its contents stay unused.
    if (c.what == "a directory") {
      std::filesystem::create_directory(capture);
    } else {
      zur_common::testing::write_text(capture, c.contents);
    }
    const rt::RoadRun run = rt::program_run_without_info({capture.string(), "--sdk", rt::sdk_path().string(),
                                                          "--device", "sim:z600", "--workload", "gemm-smoke",
                                                          "--tiles", "64", "--package", package.string()});
    EXPECT_EQ(run.status, 1) << c.what;
    // The whole output is compared, so any extra line printed before the error fails the case too.
    EXPECT_EQ(run.out, "Error: read " + capture.string() + "\n\nCaused by:\n    " + c.cause + "\n") << c.what;
    EXPECT_FALSE(std::filesystem::exists(package)) << c.what << ": the package was built";
  }
}

}  // namespace

}  // namespace configuration_capture_shell_test
