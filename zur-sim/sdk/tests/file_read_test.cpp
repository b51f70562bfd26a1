#include "zur-sim/sdk/file_io.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "zur-common/testing/scratch.hpp"

namespace file_read_test {
namespace {

namespace fs = std::filesystem;
using zur_common::testing::ScratchDir;
using zur_common::testing::write_text;

// A tool given a path that holds no file says so with the path, a directory
// included, which opens for reading and fails only when it is read.
TEST(FileRead, ReadsFilesAndNamesWhatItCannotRead) {
  ScratchDir dir;
  write_text(dir.path() / "object.o", std::string("\x7f" "ELF\0rest", 9));
  auto read = zur_sim::sdk::read_file(dir.path() / "object.o");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(std::string(read->begin(), read->end()), std::string("\x7f" "ELF\0rest", 9));
  for (const fs::path& path : {dir.path() / "none.o", dir.path()}) {
    auto failed = zur_sim::sdk::read_file(path);
    ASSERT_FALSE(failed) << path;
    EXPECT_EQ(failed.error(), "cannot read " + path.string());
  }
}

}  // namespace
}  // namespace file_read_test
