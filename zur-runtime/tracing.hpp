// Process-wide logging set-up, run once at start-up after `.env` is loaded.
#pragma once

#include <optional>
#include <string>

#include "zur-common/log.hpp"

namespace zur_runtime {

// The settings `init_tracing` derives from the two variables: the filter from
// the log-filter variable ("info" when unset or unparsable) and JSON lines only
// when the format variable is exactly "json".
zur_common::log::Settings tracing_settings(const std::optional<std::string>& filter_variable,
                                           const std::optional<std::string>& format_variable);

// Installs structured logging to standard output from SPDLOG_LEVEL and
// ZUR_LOG_FORMAT. Never fails; a second call leaves the first writer in place.
void init_tracing();

}  // namespace zur_runtime
