// The planner memory profile's HTML page: a fixed self-contained template
// (inline style and script, no external resource) with the profile's JSON in
// a data element, rendered by the page's own script when opened.
#pragma once

#include <string>
#include <string_view>

namespace zur_codegen::estimate::memory_profile {

// The template text, holding the placeholder "__PROFILE_JSON__" once.
std::string_view page_template();

// The page for `json`: the placeholder replaced by `json` with every "<"
// written as its JSON escape, so no text of it can close the data element.
std::string page_html(std::string_view json);

}  // namespace zur_codegen::estimate::memory_profile
