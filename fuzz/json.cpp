// Fuzz target of the strict JSON layer: the text parsed, then every value
// walked with each kind's own read, a skip of every container once more, and
// the map forms read from every object.
#include <cstdint>
#include <limits>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "zur-common/json/reader.hpp"

namespace {

namespace json = zur_common::json;

// Reads the value under the cursor by its kind, recursing into containers.
json::Status walk(json::Reader& r, int depth) {
  zur_fuzz::check(depth <= 130, "nesting past the parser's limit");
  switch (r.peek()) {
    case json::ValueKind::Object:
      return r.read_text_map("an object", [&](std::string_view) -> json::Status { return walk(r, depth + 1); });
    case json::ValueKind::Array:
      return r.read_sequence("an array", [&]() -> json::Status { return walk(r, depth + 1); });
    case json::ValueKind::String: {
      auto s = r.read_str();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    case json::ValueKind::Integer: {
      auto n = r.read_f64();
      if (!n) return std::unexpected(n.error());
      return {};
    }
    case json::ValueKind::Float: {
      auto n = r.read_f64();
      if (!n) return std::unexpected(n.error());
      return {};
    }
    case json::ValueKind::Boolean: {
      auto b = r.read_bool();
      if (!b) return std::unexpected(b.error());
      return {};
    }
    case json::ValueKind::Null:
      zur_fuzz::check(r.take_null(), "a null that take_null refuses");
      return {};
  }
  return {};
}

void expect_message(const json::JsonError& e) { zur_fuzz::check(!e.message().empty(), "an error without a message"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(zur_fuzz::as_text(data, size));
  auto parsed = json::Reader::parse(text);
  if (!parsed) {
    expect_message(parsed.error());
    return 0;
  }

  // Every value read by its own kind: a document that parsed must read whole.
  json::Reader walker = *parsed;
  auto walked = walk(walker, 0);
  if (!walked) zur_fuzz::fail("a parsed document that does not walk: " + walked.error().message());
  zur_fuzz::check(walker.at_end(), "a walk that stops before the end");

  // One skip covers the whole document.
  json::Reader skipper = *parsed;
  skipper.skip_value();
  zur_fuzz::check(skipper.at_end(), "a skip that stops before the end");

  // The typed reads either take the value or say why, never more.
  for (auto read : {+[](json::Reader& r) -> json::Status {
                      auto v = r.read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32");
                      if (!v) return std::unexpected(v.error());
                      return {};
                    },
                    +[](json::Reader& r) -> json::Status {
                      auto v = r.read_signed(-128, 127, "i8");
                      if (!v) return std::unexpected(v.error());
                      return {};
                    },
                    +[](json::Reader& r) -> json::Status {
                      return r.read_id_map("an id map", 1000, [&](std::uint64_t) -> json::Status {
                        r.skip_value();
                        return {};
                      });
                    },
                    +[](json::Reader& r) -> json::Status {
                      return r.read_integer_key_map("a u16 map", 65535, "u16", [&](std::uint64_t) -> json::Status {
                        r.skip_value();
                        return {};
                      });
                    },
                    +[](json::Reader& r) -> json::Status {
                      std::vector<std::string> strings;
                      return r.read(strings);
                    }}) {
    json::Reader typed = *parsed;
    auto status = read(typed);
    if (!status) expect_message(status.error());
  }
  return 0;
}
