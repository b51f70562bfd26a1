// What a road will read and where it will write, checked before it builds
// anything: a missing configuration, bootloader, SDK tool, input file or
// output directory is reported at once with its path, not after a compile
// that may take minutes. Every option that names a path is in one table,
// which says what the run does there; the checks of the outputs walk it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "quorvel/arguments.hpp"
#include "quorvel/roads.hpp"
#include "quorvel/startup_values.hpp"
#include "zur-common/error.hpp"

namespace quorvel {

// What the run does at the path an option names.
enum class PathUse : std::uint8_t {
  // Only read; checked with the inputs, where the road reads it.
  Read,
  // The device lock: found by the walk of an output before the build (where
  // the run reaches the device), opened and locked at the device step.
  Lock,
  // A file written whole; a FIFO or character device there is written in place.
  WrittenInPlace,
  // A file read back after it is written: a regular file or a free name.
  ReadBack,
  // The same, in directories the writer makes when they are missing.
  ReadBackInNewDirectories,
  // A directory that receives files, made with its parents when missing.
  Directory,
};

struct PathOption {
  // As on the command line: "--package", or "CONFIGURATION" for the positional argument.
  std::string_view name;
  // The path given, none when the option was not.
  std::optional<std::filesystem::path> (*value)(const Arguments& arguments);
  PathUse use;
  // Of an output: whether `road` writes it, with these arguments.
  bool (*written)(const Arguments& arguments, Road road);
};

// Every option that names a path, each once: the outputs in the order they
// are checked, then the inputs and the lock. The "--reference-fixture"
// directory is an output (a fixture run writes what the device returned
// beside the fixture's files) whose reading is checked with the inputs.
std::span<const PathOption> path_options();

// In this order, each only where `road` will use it:
// 1. the SDK's compiler and object tool, unless the package is reused: "run SDK tool {}";
// 2. the files read while configuring: "--tile-mapping", "--reference-calibration",
//    and the "--reference-fixture" directory: "read {}";
// 3. the configuration and the bootloader, when the run reaches the device:
//    "read {}"; the configuration image is read whole and checked
//    (read_file.hpp), and comes back in the values for the device step;
// 4. where the outputs of `path_options` that `road` writes land, followed
//    through their links as the writer follows them: "write {}".
// Each error names the path and wraps the system's error or the reason.
std::expected<StartupValues, zur_common::Error> check_run_inputs(const Arguments& arguments, StartupValues values,
                                                                 Road road);

}  // namespace quorvel
