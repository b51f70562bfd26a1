#include "quorvel/write_output_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "zur-common/testing/scratch.hpp"

namespace write_output_file_test {
namespace {

using quorvel::output_file_error;
using quorvel::write_all;
using quorvel::write_output_file;
using zur_common::testing::ScratchDir;

// The run's error for an output it could not write names the step and the
// path, caused by what the writer said: for a FIFO no process reads, that
// no one reads it, not the bare "No such device or address" of its code.
TEST(WriteOutputFile, AFailureIsCausedByWhatTheWriterSaid) {
  ScratchDir dir;
  const auto fifo = dir.path() / "schedule.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto written = write_output_file(fifo, [](int fd) { return write_all(fd, "{}"); });
  ASSERT_FALSE(written);
  const zur_common::Error error = output_file_error(written.error(), fifo);
  EXPECT_EQ(error.message, "create " + fifo.string());
  ASSERT_NE(error.source, nullptr);
  EXPECT_EQ(error.source->message, "no process is reading the FIFO");

  // A step that failed on the descriptor has only its code to say.
  const auto file = dir.path() / "benchmark.json";
  written = write_output_file(file, [](int) -> std::expected<void, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
  });
  ASSERT_FALSE(written);
  const zur_common::Error full = output_file_error(written.error(), file);
  EXPECT_EQ(full.message, "write " + file.string());
  ASSERT_NE(full.source, nullptr);
  EXPECT_EQ(full.source->message, std::make_error_code(std::errc::no_space_on_device).message());
}

}  // namespace
}  // namespace write_output_file_test
