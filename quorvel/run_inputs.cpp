/*
 * Tests the paths of a run against the file system before the build starts. Small predicates over
 * the arguments and the road decide how far the run will go; the input checks and the table of
 * path options share them, so a change to an early exit must be made in the predicates. Inputs are
 * tested by direct calls, outputs by a walk of the table, where a row's predicate says whether it
 * is written and its use selects the check. The first failure ends the checks. The configuration
 * image is the one input whose content is kept, in the returned values.
 */
#include "quorvel/run_inputs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "quorvel/read_file.hpp"
#include "zur-common/output_destination.hpp"
#include "zur-elf/toolchain.hpp"

namespace quorvel {
namespace {

using Result = std::expected<void, zur_common::Error>;
namespace fs = std::filesystem;

// Turns a system error number into the message of the error, with the action and the path as its
// context, for example "read" followed by the path.
Result failure(int error_number, std::string context) {
  const std::error_code error(error_number, std::system_category());
  return std::unexpected(zur_common::Error::msg(error.message()).context(std::move(context)));
}

// `access` neither opens nor blocks, so a FIFO or device given as input is
// left for the real read.
Result accessible(const fs::path& path, int mode, std::string_view action) {
  if (::access(path.c_str(), mode) != 0) return failure(errno, fmt::format("{} {}", action, path.string()));
  return {};
}

// `stat` follows links, so a link to a directory passes. Both permissions are asked for: read to
// list the names, execute to reach the files inside.
Result directory_readable(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return failure(errno, "read " + path.string());
  // The `stat` call succeeded here and left no error number to report, so ENOTDIR is supplied by
  // hand.
  if (!S_ISDIR(info.st_mode)) return failure(ENOTDIR, "read " + path.string());
  return accessible(path, R_OK | X_OK, "read");
}

Result refused(const fs::path& path, const zur_common::DestinationError& error) {
  return std::unexpected(zur_common::Error::msg(error.reason).context("write " + path.string()));
}

// Where the file lands, through its links, can take it: the file itself may
// not exist yet; its directory must, unless the writer makes it.
Result output_file(const fs::path& path, zur_common::Streams streams,
                   zur_common::Parents parents = zur_common::Parents::MustExist) {
  if (auto checked = zur_common::check_output_file(path, streams, parents); !checked) {
    return refused(path, checked.error());
  }
  return {};
}

Result output_directory(const fs::path& path) {
  if (auto checked = zur_common::check_output_directory(path); !checked) return refused(path, checked.error());
  return {};
}

// The lock is opened where the walk of an output leads, so a link another
// user planted there is refused now rather than after the build.
Result lock_file(const fs::path& path) {
  if (auto found = zur_common::output_destination(path, zur_common::Streams::WrittenInPlace); !found) {
    return std::unexpected(zur_common::Error::msg(found.error().reason).context("open device lock " + path.string()));
  }
  return {};
}

// A reused package needs no compiler, so the SDK tools are not checked for it.
bool compiles(const Arguments& arguments) { return !arguments.reuse_package; }

// The graph road stops before the device for its early exits, an export
// without a replay, and an inspection.
bool reaches_device(const Arguments& arguments, Road road) {
  // The other roads go to the device whatever the arguments say; the tests below concern the graph
  // road.
  if (road != Road::GraphWorkload) return true;
  if (arguments.benchmark_expansion || arguments.capture_exchange_schedule) return false;
  // An export together with a replay phase passes this test and goes on to the device, unless the
  // exchanges are to be inspected.
  if (arguments.export_exchange_schedule && !arguments.exchange_replay_phase) return false;
  return !arguments.inspect_exchanges;
}

// Both tools are derived from the SDK directory, and the error names the derived path, so a wrong
// `--sdk` shows up as the tool that could not be run.
Result sdk_tools(const Arguments& arguments) {
  const auto toolchain = zur_elf::Toolchain::from_sdk(arguments.sdk);
  for (const fs::path& tool : {toolchain.compiler, toolchain.object_tool}) {
    if (auto runnable = accessible(tool, X_OK, "run SDK tool"); !runnable) return runnable;
  }
  return {};
}

Result configuration_inputs(const Arguments& arguments) {
  for (const auto& file : {arguments.tile_mapping, arguments.reference_calibration}) {
    // Both files are optional; one that was not given is no error.
    if (!file) continue;
    if (auto readable = accessible(*file, R_OK, "read"); !readable) return readable;
  }
  // The fixture directory must exist already. It is also an output, and an output directory may be
  // made when missing, but this check runs earlier and refuses a missing one.
  if (arguments.reference_fixture) return directory_readable(*arguments.reference_fixture);
  return {};
}

// The image is read now, once: a pipe or FIFO cannot be read again at the
// device step, and a FIFO that no process writes would make it wait for good.
std::expected<std::vector<std::uint8_t>, zur_common::Error> device_inputs(const Arguments& arguments,
                                                                           const StartupValues& values) {
  auto image = read_configuration_image(arguments.configuration);
  if (!image) return std::unexpected(image.error());
  // Only access is tested here; the content of the bootloader is not read. Its path comes from the
  // startup values rather than from the arguments.
  if (auto bootloader = accessible(values.bootloader, R_OK, "read"); !bootloader) {
    return std::unexpected(bootloader.error());
  }
  return image;
}

bool on_graph_road(const Arguments&, Road road) { return road == Road::GraphWorkload; }

// For outputs that are products of the build: with a reused package they are not written, so their
// paths are not checked.
bool built_on_graph_road(const Arguments& arguments, Road road) {
  return road == Road::GraphWorkload && compiles(arguments);
}

// The early exits end before the build, and so before the package is written.
bool writes_package(const Arguments& arguments, Road road) {
  // Tested before `reuse_package`, so a schedule replay counts as writing the package even when
  // that flag is set.
  if (road == Road::ScheduleReplay) return true;
  if (arguments.reuse_package) return false;
  // This is not the opposite of reaching the device: an export without a replay phase stops before
  // the device but still writes its package, so `reaches_device` cannot stand in here.
  return road != Road::GraphWorkload || !(arguments.benchmark_expansion || arguments.capture_exchange_schedule);
}

// The inputs are saved during the reference run, so the option has no effect on a run that stops
// before the device or asks for no reference.
bool saves_reference_inputs(const Arguments& arguments, Road road) {
  return road == Road::GraphWorkload && reaches_device(arguments, road) && arguments.reference_run;
}

// A fixture run writes what the device returned beside the fixture's files.
bool writes_fixture_results(const Arguments& arguments, Road road) {
  return road == Road::GraphWorkload && reaches_device(arguments, road);
}

// Each field gets its own plain function, whose address fits `PathOption::value`. The return type
// wraps a field that is a plain path into an optional that holds a value, so it counts as given.
template <auto Field>
std::optional<fs::path> value_of(const Arguments& arguments) {
  return arguments.*Field;
}

// The order of the rows is the order in which output failures are reported. A null predicate marks
// a path that is not checked as an output. The lock has a predicate although it stands among the
// inputs, so the walk reaches it after the real outputs.
constexpr PathOption kPathOptions[] = {
    {"--benchmark-expansion", value_of<&Arguments::benchmark_expansion>, PathUse::WrittenInPlace, on_graph_road},
    {"--capture-exchange-schedule", value_of<&Arguments::capture_exchange_schedule>, PathUse::WrittenInPlace,
     on_graph_road},
    {"--export-exchange-schedule", value_of<&Arguments::export_exchange_schedule>, PathUse::WrittenInPlace,
     on_graph_road},
    {"--profile-output", value_of<&Arguments::profile_output>, PathUse::WrittenInPlace, on_graph_road},
    {"--package", value_of<&Arguments::package>, PathUse::ReadBack, writes_package},
    {"--save-search-state", value_of<&Arguments::save_search_state>, PathUse::ReadBackInNewDirectories,
     built_on_graph_road},
    {"--memory-profile-directory", value_of<&Arguments::memory_profile_directory>, PathUse::Directory,
     built_on_graph_road},
    {"--save-reference-inputs", value_of<&Arguments::save_reference_inputs>, PathUse::Directory,
     saves_reference_inputs},
    {"--reference-fixture", value_of<&Arguments::reference_fixture>, PathUse::Directory, writes_fixture_results},
    {"CONFIGURATION", value_of<&Arguments::configuration>, PathUse::Read, nullptr},
    {"--sdk", value_of<&Arguments::sdk>, PathUse::Read, nullptr},
    {"--bootloader", value_of<&Arguments::bootloader>, PathUse::Read, nullptr},
    {"--device-lock", value_of<&Arguments::device_lock>, PathUse::Lock, reaches_device},
    {"--reference-calibration", value_of<&Arguments::reference_calibration>, PathUse::Read, nullptr},
    {"--replay-exchange-schedule", value_of<&Arguments::replay_exchange_schedule>, PathUse::Read, nullptr},
    {"--load-search-state", value_of<&Arguments::load_search_state>, PathUse::Read, nullptr},
    {"--tile-mapping", value_of<&Arguments::tile_mapping>, PathUse::Read, nullptr},
    {"--runtime-source", value_of<&Arguments::runtime_source>, PathUse::Read, nullptr},
};

Result output(const fs::path& path, PathUse use) {
  using zur_common::Parents;
  using zur_common::Streams;
  switch (use) {
    case PathUse::WrittenInPlace: return output_file(path, Streams::WrittenInPlace);
    // A file that is read back cannot be a FIFO or a device, since what was written there could
    // not be read again.
    case PathUse::ReadBack: return output_file(path, Streams::Refused);
    case PathUse::ReadBackInNewDirectories: return output_file(path, Streams::Refused, Parents::Created);
    case PathUse::Directory: return output_directory(path);
    case PathUse::Lock: return lock_file(path);
    // Rows with this use have a null predicate and are skipped by the walk, so this case only
    // completes the switch.
    case PathUse::Read: return {};
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new use is not handled.
  return {};
}

Result outputs(const Arguments& arguments, Road road) {
  for (const PathOption& option : kPathOptions) {
    // The predicate is asked before the path, so an option that was given but that this road does
    // not write cannot fail the run.
    if (option.written == nullptr || !option.written(arguments, road)) continue;
    const auto path = option.value(arguments);
    if (!path) continue;
    if (auto writable = output(*path, option.use); !writable) return writable;
  }
  return {};
}

}  // namespace

// The table has static storage, so the span stays valid for the whole program.
std::span<const PathOption> path_options() { return kPathOptions; }

std::expected<StartupValues, zur_common::Error> check_run_inputs(const Arguments& arguments, StartupValues values,
                                                                 Road road) {
  if (compiles(arguments)) {
    if (auto tools = sdk_tools(arguments); !tools) return std::unexpected(tools.error());
  }
  if (road == Road::GraphWorkload) {
    if (auto inputs = configuration_inputs(arguments); !inputs) return std::unexpected(inputs.error());
  }
  // A run that stops earlier needs neither the configuration nor the bootloader; it gets its
  // startup values back with the image as it was passed in.
  if (reaches_device(arguments, road)) {
    auto image = device_inputs(arguments, values);
    if (!image) return std::unexpected(image.error());
    values.configuration_image = std::move(*image);
  }
  // Outputs come last, so when an input and an output are both wrong the input is the one
  // reported.
  if (auto written = outputs(arguments, road); !written) return std::unexpected(written.error());
  return values;
}

}  // namespace quorvel
