/*
 * Checks the texts of package errors through a table with one case for each kind, comparing the
 * message, the source and the debug form. A last check passes an error through the common error
 * chain to show that its source arrives there too.
 */
#include <gtest/gtest.h>

#include "zur-common/debug.hpp"
#include "zur-common/error.hpp"
#include "zur-package/package_error.hpp"

namespace {

using zur_package::PackageError;

TEST(PackageError, MessagesSourcesAndDebugForms) {
  struct Case {
    PackageError error;
    const char* message;
    const char* source;  // nullptr: none
    const char* debug;
  };
  // The enum case gives only the number 7, and the same generated sentence must appear in its
  // message after the prefix and alone as its source.
  const Case cases[] = {
      {PackageError::capnp("Message ends prematurely."), "Cap'n Proto error: Message ends prematurely.",
       "Message ends prematurely.", "Capnp(\"Message ends prematurely.\")"},
      {PackageError::io("create /x: No such file or directory"), "I/O error: create /x: No such file or directory",
       "create /x: No such file or directory", "Io(\"create /x: No such file or directory\")"},
      {PackageError::utf8("invalid utf-8 sequence at offset 3"),
       "invalid UTF-8 text: invalid utf-8 sequence at offset 3", "invalid utf-8 sequence at offset 3",
       "Utf8(\"invalid utf-8 sequence at offset 3\")"},
      {PackageError::schema_enum(7),
       "unknown schema enum value: Enum value or union discriminant 7 was not present in the schema.",
       "Enum value or union discriminant 7 was not present in the schema.", "SchemaEnum(7)"},
      {PackageError::invalid("application has no tiles"), "invalid package: application has no tiles", nullptr,
       "Invalid(\"application has no tiles\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    auto source = c.error.source();
    // A null source stands for the kind that wraps nothing, so the error must have no source at
    // all, not an empty one.
    if (c.source == nullptr) {
      EXPECT_FALSE(source.has_value()) << c.message;
    } else {
      // Stops the test here, since the next line dereferences the source.
      ASSERT_TRUE(source.has_value()) << c.message;
      EXPECT_EQ(source->message, c.source);
    }
    EXPECT_EQ(zur_common::debug_string(c.error), c.debug);
  }
  // The value 9 differs from the 7 in the table, so the sentence must be made from this error's
  // own number.
  auto chain = zur_common::chain_of(PackageError::schema_enum(9));
  ASSERT_NE(chain.source, nullptr);
  EXPECT_EQ(chain.source->message, "Enum value or union discriminant 9 was not present in the schema.");
}

}  // namespace
