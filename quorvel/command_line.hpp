// The program's command line: every option with its value rules, defaults,
// help text and declared relations, parsed into one `Arguments` record. The
// parser prints its own help, version and error texts, so a caller that gets
// no record only learns the exit status to end with.
#pragma once

#include <expected>
#include <iosfwd>
#include <span>
#include <string>

#include "quorvel/arguments.hpp"

namespace quorvel {

// Why parsing ended without a record: 0 after help or version (printed on
// `out`), 2 after an error (printed on `err` with a usage hint).
struct ParseExit {
  int status = 0;
};

// `argv` holds the program name first, as the process received it.
std::expected<Arguments, ParseExit> parse_command_line(std::span<const std::string> argv, std::ostream& out,
                                                       std::ostream& err);

}  // namespace quorvel
