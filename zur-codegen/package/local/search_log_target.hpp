// The log target every event of the local plan search is filed under, so
// that one filter directive selects the whole search.
#pragma once

#include <string_view>

namespace zur_codegen::package::local {

inline constexpr std::string_view kSearchTarget = "zur_codegen::package::local";

}  // namespace zur_codegen::package::local
