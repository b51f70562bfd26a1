#include "quorvel/run_inputs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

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

// The file itself may not exist yet; its directory must.
Result parent_writable(const fs::path& file) {
  fs::path parent = file.parent_path();
  if (parent.empty()) parent = ".";
  struct stat info {};
  if (::stat(parent.c_str(), &info) != 0) return failure(errno, "write " + file.string());
  if (!S_ISDIR(info.st_mode)) return failure(ENOTDIR, "write " + file.string());
  if (::access(parent.c_str(), W_OK | X_OK) != 0) return failure(errno, "write " + file.string());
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
  if (auto readable = accessible(arguments.configuration, R_OK, "read"); !readable) return readable;
  return accessible(values.bootloader, R_OK, "read");
}

Result output_directories(const Arguments& arguments) {
  for (const auto& file : {arguments.benchmark_expansion, arguments.capture_exchange_schedule,
                           arguments.export_exchange_schedule, arguments.profile_output}) {
    if (!file) continue;
    if (auto writable = parent_writable(*file); !writable) return writable;
  }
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
  if (road == Road::GraphWorkload) return output_directories(arguments);
  return {};
}

}  // namespace quorvel
