// The stand-in compiler's command line and compilation:
//   zurcc --target zur21 [-O<level>] [-I<dir>]... [-D<NAME>[=<value>]]... <source> -o <archive>
// Defines are taken as given: values may hold any characters ("$m3,$m4",
// "0x3e000000", "0.125"); "-DNAME" alone defines NAME as "1".
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "zur-sim/sdk/archive.hpp"

namespace zur_sim::sdk {

inline constexpr const char* kZurTarget = "zur21";

struct ZurccCommand {
  std::string target;
  // Every "-D" and "-O" argument in command-line order (the build descriptor).
  std::vector<std::string> build_arguments;
  std::vector<std::filesystem::path> include_dirs;
  std::map<std::string, std::string> macros;
  std::filesystem::path source;
  std::filesystem::path output;
};

// `arguments` excludes the program name.
std::expected<ZurccCommand, std::string> parse_zurcc_command(std::span<const std::string> arguments);

// Preprocesses and assembles the source; the archive holds the object and its metadata.
std::expected<Archive, std::string> compile(const ZurccCommand& command);

}  // namespace zur_sim::sdk
