// The self-contained HTML page of the placement profile: one fixed template
// with inline style and script that draws the profile JSON embedded in it.
#pragma once

#include <string>
#include <string_view>

namespace zur_codegen::place::profile {

// The template, holding the marker "__PROFILE_JSON__" once.
std::string_view page_template();

// The page for a profile's JSON text. Every "<" of the JSON becomes the
// escape \u003c, so no text in it can end the data element or open markup;
// the parsed document is unchanged.
std::string page_html(std::string_view json);

}  // namespace zur_codegen::place::profile
