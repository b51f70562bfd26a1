// Fuzz target of the environment texts: the `.env` parser, on a private map
// of variables instead of the process environment, and the log filter text
// of SPDLOG_LEVEL. Both read the same input.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "zur-common/dotenv.hpp"
#include "zur-common/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zur_fuzz::as_text(data, size);

  std::map<std::string, std::string, std::less<>> variables{{"HOME", "/home/fuzz"}, {"EMPTY", ""}};
  std::size_t assignments = 0;
  zur_common::parse_dotenv(
      text,
      [&](std::string_view name) -> std::optional<std::string> {
        auto it = variables.find(name);
        if (it == variables.end()) return std::nullopt;
        return it->second;
      },
      [&](std::string_view key, std::string_view value) {
        zur_fuzz::check(!key.empty(), "an assignment without a name");
        zur_fuzz::check(value.find('\0') == std::string_view::npos, "a value holding a NUL byte");
        variables.emplace(std::string(key), std::string(value));
        ++assignments;
      });
  // Every assignment takes at least one line's key and '=' of the text.
  zur_fuzz::check(assignments * 2 <= size, "more assignments than the text holds");

  auto filter = zur_common::log::Filter::parse(text);
  if (filter) {
    (void)filter->level_for("zur_codegen::mid::lowering");
    (void)filter->level_for("");
  }
  return 0;
}
