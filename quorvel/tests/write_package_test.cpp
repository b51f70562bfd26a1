/*
 * Checks the error and the file left behind when a package write fails. One test first aims at a
 * directory that does not exist, then writes a good package, then tries to write an empty one over
 * it.
 */
#include "quorvel/write_package.hpp"

#include <gtest/gtest.h>

#include "quorvel/read_package.hpp"
#include "quorvel/tests/road_test_support.hpp"

namespace {

namespace rt = quorvel_road_test;

TEST(WritePackage, FailedWritesNameTheFileOnlyForFileSystemErrorsAndKeepThePreviousPackage) {
  zur_common::testing::ScratchDir scratch("quorvel-write-package");
  const auto& application = rt::runtime_only_package();

  const auto unreachable = scratch.path() / "missing/p.zurexe";
  auto refused = quorvel::write_package(application, unreachable);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "create " + unreachable.string());
  ASSERT_NE(refused.error().source, nullptr);
  // The outer message names the step and path, and the system's reason is found by rendering the
  // whole chain of causes.
  EXPECT_NE(zur_common::render_error_report(refused.error()).find("No such file or directory"), std::string::npos);

  const auto path = scratch.path() / "p.zurexe";
  ASSERT_TRUE(quorvel::write_package(application, path));
  const auto before = zur_common::testing::read_text(path);

  // A package the format refuses: its own error, nothing added, nothing written.
  const zur_package::Application empty{};
  // Validating directly gives the exact text the writer must pass on without a path.
  const auto validation = empty.validate();
  ASSERT_FALSE(validation);
  auto invalid = quorvel::write_package(empty, path);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, validation.error().message());
  EXPECT_EQ(zur_common::testing::read_text(path), before);
  auto read = quorvel::read_package(path);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, application);
}

}  // namespace
