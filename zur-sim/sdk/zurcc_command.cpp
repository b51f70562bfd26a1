/*
 * Turns a compiler command line into a ZurccCommand, then turns that command into an in-memory
 * archive. Parsing runs left to right and checks for required options only at the end. Compiling
 * feeds the preprocessed lines to the assembler and then describes the result as JSON. Either
 * stage stops at its first error and hands back the message as the unexpected value.
 */
#include "zur-sim/sdk/zurcc_command.hpp"

#include <fmt/format.h>

#include "zur-common/json/writer.hpp"
#include "zur-sim/sdk/assembler.hpp"
#include "zur-sim/sdk/preprocessor.hpp"

namespace zur_sim::sdk {
namespace {

// Accepts ASCII letters, digits and underscore, with no leading digit. An empty name fails too,
// which rejects "-D=5".
bool is_macro_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

std::expected<ZurccCommand, std::string> parse_zurcc_command(std::span<const std::string> arguments) {
  ZurccCommand command;
  bool have_source = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    // Advances i past the value, so the loop does not see it as an argument of its own. The value
    // may itself start with a dash: "-o -x" sets the output to "-x".
    auto value = [&](std::string_view option) -> std::expected<std::string, std::string> {
      if (i + 1 >= arguments.size()) return std::unexpected(fmt::format("{} needs a value", option));
      return arguments[++i];
    };
    if (a == "--target") {
      auto v = value(a);
      if (!v) return std::unexpected(v.error());
      command.target = *v;
    } else if (a == "-o") {
      auto v = value(a);
      if (!v) return std::unexpected(v.error());
      command.output = *v;
    } else if (a.starts_with("-I")) {
      std::string dir = a.substr(2);
      if (dir.empty()) {
        auto v = value(a);
        if (!v) return std::unexpected(v.error());
        dir = *v;
      }
      command.include_dirs.emplace_back(dir);
    } else if (a.starts_with("-D")) {
      std::string definition = a.substr(2);
      if (definition.empty()) {
        auto v = value(a);
        if (!v) return std::unexpected(v.error());
        definition = *v;
      }
      std::size_t equals = definition.find('=');
      // Only the first '=' splits, so "A=b=c" gives name A and value "b=c". Without one, equals is
      // npos and substr returns the whole definition.
      std::string name = definition.substr(0, equals);
      if (!is_macro_name(name)) return std::unexpected(fmt::format("invalid macro name in {}", a));
      // A repeated name keeps its last value here, while build_arguments records each occurrence.
      command.macros[name] = equals == std::string::npos ? "1" : definition.substr(equals + 1);
      // Rebuilt in joined form, so "-D N=2" and "-DN=2" leave the same entry.
      command.build_arguments.push_back("-D" + definition);
    } else if (a.starts_with("-O")) {
      command.build_arguments.push_back(a);
    } else if (a.size() > 1 && a.starts_with('-')) {
      // A lone "-" is not caught here and is taken as the source name.
      return std::unexpected(fmt::format("unknown option {}", a));
    } else {
      if (have_source) return std::unexpected(fmt::format("more than one source file ({})", a));
      command.source = a;
      have_source = true;
    }
  }
  // Checked after the loop because options may come in any order.
  if (command.target.empty()) return std::unexpected(std::string("missing --target"));
  if (command.target != kZurTarget) return std::unexpected(fmt::format("unsupported target {}", command.target));
  if (!have_source) return std::unexpected(std::string("missing source file"));
  if (command.output.empty()) return std::unexpected(std::string("missing -o output"));
  return command;
}

std::expected<Archive, std::string> compile(const ZurccCommand& command) {
  auto lines = preprocess(command.source, command.include_dirs, command.macros);
  if (!lines) return std::unexpected(lines.error());
  const std::string file_name = command.source.filename().native();
  // Holds the file name without its directory: "dir/k.c -O2 -DN=2" gives "k.c", "-O2", "-DN=2".
  // Include directories are left out.
  std::vector<std::string> descriptor{file_name};
  descriptor.insert(descriptor.end(), command.build_arguments.begin(), command.build_arguments.end());
  auto object = assemble(*lines, file_name, descriptor);
  if (!object) return std::unexpected(object.error());

  Archive archive;
  // Only the bytes are moved out; the symbol lists in object are still read below.
  archive.object = std::move(object->bytes);
  zur_common::json::Writer w(archive.metadata, zur_common::json::Style::Pretty);
  w.begin_object();
  w.field("target", command.target);
  w.field("source", file_name);
  w.field("build_arguments", command.build_arguments);
  w.field("defined_symbols", object->defined);
  w.field("undefined_symbols", object->undefined);
  w.end_object();
  archive.metadata += '\n';
  return archive;
}

}  // namespace zur_sim::sdk
