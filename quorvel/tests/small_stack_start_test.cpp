// The program started under a small stack limit (`ulimit -s 80`) gets
// through its start-up checks, which read the whole configuration capture on
// the main thread: a capture it must refuse ends the run with its message
// and status 1, not with a stack overflow.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "quorvel/tests/child_program.hpp"
#include "quorvel/tests/road_test_support.hpp"
#include "zur-common/testing/scratch.hpp"

namespace small_stack_start_test {
namespace {

namespace rt = quorvel_road_test;
using quorvel_child_program::ChildProgram;
using namespace std::chrono_literals;

TEST(SmallStackStart, StartUpChecksRunUnderAnEightyKibibyteStack) {
  const zur_common::testing::ScratchDir scratch("quorvel-small-stack");
  // Two writes announced, one present: refused at start.
  const auto capture = scratch.path() / "capture.zurcfg";
  zur_common::testing::write_text(capture, std::string("ZURCFG1\0\x02\0\0\0\x10\x20\0\0\x01\0\0\0", 20));
  ChildProgram run({capture.string(), "--sdk", rt::sdk_path().string(), "--device", "sim:z600", "--workload",
                    "mlp-smoke", "--tiles", "64", "--package", "mlp.zurexe"},
                   {.directory = scratch.path(), .stack_limit = 80 * 1024});
  // A bound only so that a run that never ends fails instead of hanging.
  EXPECT_EQ(run.status_within(120s), std::optional<int>(1)) << run.output();
  EXPECT_NE(run.output().find("Error: read " + capture.string() + "\n"), std::string::npos) << run.output();
  EXPECT_NE(run.output().find("bad configuration image size: 20 bytes where its header announces 2 register writes"),
            std::string::npos)
      << run.output();
}

}  // namespace
}  // namespace small_stack_start_test
