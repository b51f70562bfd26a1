#include "quorvel/run_inputs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "quorvel/read_file.hpp"
#include "zur-common/output_destination.hpp"
#include "zur-elf/toolchain.hpp"

namespace quorvel {
namespace {

using Result = std::expected<void, zur_common::Error>;
namespace fs = std::filesystem;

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

Result directory_readable(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return failure(errno, "read " + path.string());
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

bool compiles(const Arguments& arguments) { return !arguments.reuse_package; }

// The graph road stops before the device for its early exits, an export
// without a replay, and an inspection.
bool reaches_device(const Arguments& arguments, Road road) {
  if (road != Road::GraphWorkload) return true;
  if (arguments.benchmark_expansion || arguments.capture_exchange_schedule) return false;
  if (arguments.export_exchange_schedule && !arguments.exchange_replay_phase) return false;
  return !arguments.inspect_exchanges;
}

Result sdk_tools(const Arguments& arguments) {
  const auto toolchain = zur_elf::Toolchain::from_sdk(arguments.sdk);
  for (const fs::path& tool : {toolchain.compiler, toolchain.object_tool}) {
    if (auto runnable = accessible(tool, X_OK, "run SDK tool"); !runnable) return runnable;
  }
  return {};
}

Result configuration_inputs(const Arguments& arguments) {
  for (const auto& file : {arguments.tile_mapping, arguments.reference_calibration}) {
    if (!file) continue;
    if (auto readable = accessible(*file, R_OK, "read"); !readable) return readable;
  }
  if (arguments.reference_fixture) return directory_readable(*arguments.reference_fixture);
  return {};
}

Result device_inputs(const Arguments& arguments, const StartupValues& values) {
  if (auto capture = check_configuration_image(arguments.configuration); !capture) return capture;
  return accessible(values.bootloader, R_OK, "read");
}

// The early exits end before the build, and so before the package is written.
bool writes_package(const Arguments& arguments, Road road) {
  if (road == Road::ScheduleReplay) return true;
  if (arguments.reuse_package) return false;
  return road != Road::GraphWorkload || !(arguments.benchmark_expansion || arguments.capture_exchange_schedule);
}

Result outputs(const Arguments& arguments, Road road) {
  using zur_common::Streams;
  if (road == Road::GraphWorkload) {
    for (const auto& file : {arguments.benchmark_expansion, arguments.capture_exchange_schedule,
                             arguments.export_exchange_schedule, arguments.profile_output}) {
      if (!file) continue;
      if (auto writable = output_file(*file, Streams::WrittenInPlace); !writable) return writable;
    }
  }
  // The package is read back after it is written: only a regular file will do.
  if (writes_package(arguments, road)) {
    if (auto writable = output_file(arguments.package, Streams::Refused); !writable) return writable;
  }
  if (road != Road::GraphWorkload) return {};
  if (compiles(arguments) && arguments.save_search_state) {
    auto writable = output_file(*arguments.save_search_state, Streams::Refused, zur_common::Parents::Created);
    if (!writable) return writable;
  }
  if (compiles(arguments) && arguments.memory_profile_directory) {
    if (auto writable = output_directory(*arguments.memory_profile_directory); !writable) return writable;
  }
  if (!reaches_device(arguments, road)) return {};
  if (arguments.reference_run && arguments.save_reference_inputs) {
    if (auto writable = output_directory(*arguments.save_reference_inputs); !writable) return writable;
  }
  // A fixture run writes what the device returned beside the fixture's files.
  if (arguments.reference_fixture) return output_directory(*arguments.reference_fixture);
  return {};
}

}  // namespace

Result check_run_inputs(const Arguments& arguments, const StartupValues& values, Road road) {
  if (compiles(arguments)) {
    if (auto tools = sdk_tools(arguments); !tools) return tools;
  }
  if (road == Road::GraphWorkload) {
    if (auto inputs = configuration_inputs(arguments); !inputs) return inputs;
  }
  if (reaches_device(arguments, road)) {
    if (auto inputs = device_inputs(arguments, values); !inputs) return inputs;
  }
  return outputs(arguments, road);
}

}  // namespace quorvel
