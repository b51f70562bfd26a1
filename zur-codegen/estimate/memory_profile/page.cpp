/*
 * Builds the page by splicing escaped JSON into the template where the placeholder stands.
 */
#include "zur-codegen/estimate/memory_profile/page.hpp"

namespace zur_codegen::estimate::memory_profile {

namespace {
constexpr std::string_view kPlaceholder = "__PROFILE_JSON__";
constexpr std::string_view kPageTemplate =
#include "zur-codegen/estimate/memory_profile/planner_page.html.inc"
    ;
}  // namespace

std::string_view page_template() { return kPageTemplate; }

std::string page_html(std::string_view json) {
  std::string data;
  data.reserve(json.size());
  for (const char c : json) {
    // In JSON this character can only occur inside a string, where the escape reads back as the
    // same character, so the data is unchanged for the page's script.
    if (c == '<') {
      data += "\\u003c";
    } else {
      data += c;
    }
  }
  const std::string_view page = page_template();
  const std::size_t at = page.find(kPlaceholder);
  std::string html;
  html.reserve(page.size() + data.size());
  html.append(page.substr(0, at));
  html.append(data);
  html.append(page.substr(at + kPlaceholder.size()));
  return html;
}

}  // namespace zur_codegen::estimate::memory_profile
