// Strict UTF-8 checking of the package's text fields: no overlong forms, no
// surrogates, nothing above U+10FFFF, no truncated sequences.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zur_package {

// Why `text` is not valid UTF-8, naming the byte offset; nothing when it is.
std::optional<std::string> utf8_error(std::string_view text);

}  // namespace zur_package
