/*
 * Builds the profile page by cutting the template, a string literal compiled in from the included
 * file, at its marker and putting the JSON text there.
 */
#include "zur-codegen/place/profile/page.hpp"

#include "zur-common/error.hpp"

namespace zur_codegen::place::profile {
namespace {

constexpr std::string_view MARKER = "__PROFILE_JSON__";
constexpr std::string_view TEMPLATE =
#include "zur-codegen/place/profile/placement_page.html.inc"
    ;

}  // namespace

std::string_view page_template() { return TEMPLATE; }

std::string page_html(std::string_view json) {
  const std::size_t marker = TEMPLATE.find(MARKER);
  ZUR_ASSERT(marker != std::string_view::npos, "placement page template without its marker");
  std::string html;
  // The extra eighth is room for escapes, which turn one byte into six: 800 bytes of JSON leave
  // 100, enough for 20.
  html.reserve(TEMPLATE.size() + json.size() + json.size() / 8);
  html.append(TEMPLATE.substr(0, marker));
  for (const char c : json) {
    if (c == '<') {
      html.append("\\u003c");
    } else {
      html.push_back(c);
    }
  }
  html.append(TEMPLATE.substr(marker + MARKER.size()));
  return html;
}

}  // namespace zur_codegen::place::profile
