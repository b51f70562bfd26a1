// Loads a `.env` file into the process environment at start-up.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zur_common {

// Finds ".env" in `start` (default: the working directory) or the nearest
// parent holding one and sets its variables in file order; variables already
// set keep their values. Stops at the first line it cannot parse, keeping what
// it took before. Every failure is ignored. Returns the file read, if any.
//
// Lines are blank, `# comments`, or `[export ]KEY=VALUE` with KEY matching
// [A-Za-z_][A-Za-z0-9_.]*. VALUE is unquoted (trimmed; a `#` after a blank
// starts a comment), 'single-quoted' (literal), or "double-quoted" (escapes
// \n \" \\ \$). Quoted values may span lines. Unquoted and double-quoted
// values replace ${NAME} and $NAME with the variable's current value (empty
// when unset), so earlier lines and the environment are both visible.
//
// Changes the process environment: call it before any other thread starts.
std::optional<std::filesystem::path> load_dotenv(const std::optional<std::filesystem::path>& start = std::nullopt);

// The parser of `load_dotenv` on its own, touching no environment: `lookup`
// answers each substituted name (nothing: unset), and `assign` takes each
// assignment in file order before the next line is parsed, so a lookup sees
// what earlier assignments did. Stops at the first line it cannot parse.
void parse_dotenv(std::string_view text, const std::function<std::optional<std::string>(std::string_view)>& lookup,
                  const std::function<void(std::string_view key, std::string_view value)>& assign);

}  // namespace zur_common
