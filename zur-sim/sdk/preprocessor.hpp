// The preprocessing stage of the stand-in compiler: quoted includes, macro
// definitions, #ifdef/#ifndef/#else/#endif, #error, "//" comments and `${NAME}`
// substitution. Produces the active source lines with their origin.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zur_sim::sdk {

struct SourceLine {
  std::string text;  // comment removed, macros substituted, trimmed, never empty
  std::string file;
  unsigned line = 0;
};

// Errors read "<file>:<line>: <what>".
std::expected<std::vector<SourceLine>, std::string> preprocess(const std::filesystem::path& source,
                                                               const std::vector<std::filesystem::path>& include_dirs,
                                                               std::map<std::string, std::string> macros);

}  // namespace zur_sim::sdk
