// Writes the exchange schedule of a freshly compiled package for study
// elsewhere and prints its size as one report line.
#pragma once

#include <expected>
#include <filesystem>
#include <iosfwd>

#include "zur-codegen/package/compiled_package.hpp"
#include "zur-common/error.hpp"

namespace quorvel {

// `compiled` is null when nothing was compiled. Prints
// "exchangeSchedule={} tiles={} phases={} transfers={}". Errors:
// "--export-exchange-schedule requires a newly compiled package",
// "create {}", "write {}".
std::expected<void, zur_common::Error> export_exchange_schedule(const std::filesystem::path& path,
                                                                const zur_codegen::package::CompiledPackage* compiled,
                                                                std::ostream& out);

}  // namespace quorvel
