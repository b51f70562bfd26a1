/*
 * Handles the two runs that stop after configuration: one writes expansion benchmark text to a
 * file, the other captures the exchange schedule as a snapshot file. An empty optional tells the
 * caller to carry on, while a filled one holds the finished run's success or error.
 */
#include "quorvel/early_exits.hpp"

#include <filesystem>
#include <ostream>
#include <string>

#include <fmt/format.h>

#include "quorvel/schedule_snapshot_file.hpp"
#include "quorvel/write_output_file.hpp"
#include "zur-codegen/package/capture_exchange_baseline.hpp"

namespace quorvel {
namespace {

using Result = std::expected<void, zur_common::Error>;

Result exit_file_failure(const OutputFileFailure& failure, const std::filesystem::path& path) {
  return std::unexpected(output_file_error(failure, path));
}

Result benchmark_expansion(const Arguments& arguments, const CompilerConfiguration& configured,
                           const GraphRoadSteps& steps, const std::filesystem::path& path) {
  // The whole text is made before write_output_file is called, so a failing benchmark does not
  // touch the output path.
  auto text = steps.benchmark_expansion(configured.graph, configured.package, !arguments.benchmark_expansion_uncached);
  if (!text) return std::unexpected(text.error());
  auto written = write_output_file(path, [&](int fd) { return write_all(fd, *text); });
  if (!written) return exit_file_failure(written.error(), path);
  return {};
}

Result capture_schedule(const CompilerConfiguration& configured, const std::filesystem::path& path, std::ostream& out) {
  auto snapshot = zur_codegen::package::capture_exchange_baseline(configured.graph, configured.package);
  if (!snapshot) return std::unexpected(zur_common::chain_of(snapshot.error()));
  auto written = write_schedule_snapshot(path, *snapshot);
  if (!written) return exit_file_failure(written.error(), path);
  // Reached only once the snapshot has been written, so the message confirms a finished file.
  out << fmt::format("Captured {} exchange phases to {}\n", snapshot->phases.size(), path.string());
  return {};
}

}  // namespace

std::optional<Result> take_early_exit(const Arguments& arguments, const CompilerConfiguration& configured,
                                      const GraphRoadSteps& steps, std::ostream& out) {
  // The benchmark is tested first, so with both options set no schedule is captured.
  if (arguments.benchmark_expansion) {
    return benchmark_expansion(arguments, configured, steps, *arguments.benchmark_expansion);
  }
  if (arguments.capture_exchange_schedule) {
    return capture_schedule(configured, *arguments.capture_exchange_schedule, out);
  }
  return std::nullopt;
}

}  // namespace quorvel
