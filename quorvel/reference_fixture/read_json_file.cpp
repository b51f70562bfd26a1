/*
 * Turns a file into a JSON tree in two steps, reading and then parsing, and brings both kinds of
 * failure to the common error type; only a read failure is given the path here.
 */
#include "quorvel/reference_fixture/read_json_file.hpp"

#include <string_view>

#include "quorvel/read_file.hpp"

namespace quorvel::reference_fixture {

std::expected<JsonValue, zur_common::Error> read_json_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(zur_common::Error::msg(bytes.error().message()).context("read " + path.string()));
  // The view borrows `bytes`, which must outlive the parse.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto value = parse_json_value(text);
  if (!value) return std::unexpected(zur_common::chain_of(value.error()));
  return std::move(*value);
}

}  // namespace quorvel::reference_fixture
