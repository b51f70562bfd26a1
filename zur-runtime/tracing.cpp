/*
 * Derives log settings from two optional texts and installs them from the environment unless
 * logging is already installed. The derivation reads no environment itself, so it gives the same
 * result for the same arguments.
 */
#include "zur-runtime/tracing.hpp"

#include <cstdlib>

namespace zur_runtime {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

zur_common::log::Settings tracing_settings(const std::optional<std::string>& filter_variable,
                                           const std::optional<std::string>& format_variable) {
  zur_common::log::Settings settings;
  if (filter_variable) {
    // A failed parse is not reported: the filter that Settings starts with stays in force.
    if (auto filter = zur_common::log::Filter::parse(*filter_variable)) settings.filter = *filter;
  }
  settings.format = format_variable && *format_variable == "json" ? zur_common::log::Format::Json
                                                                   : zur_common::log::Format::Text;
  return settings;
}

void init_tracing() {
  if (zur_common::log::installed()) return;
  zur_common::log::install(tracing_settings(env("SPDLOG_LEVEL"), env("ZUR_LOG_FORMAT")));
}

}  // namespace zur_runtime
