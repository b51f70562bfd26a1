// The program's entry: start-up, command line, option checks and the
// hand-over to one road, with the failure convention of the whole program.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

#include "quorvel/roads.hpp"

namespace quorvel {

// Runs the program on `argv` (the program name first) and returns its exit
// status: 0 on success and after help or version, 2 after a command-line error,
// 1 after any other failure, which is printed on `err` as "Error: " and the
// error chain.
int run_main(std::span<const std::string> argv, std::ostream& out, std::ostream& err);

// The same with the roads to hand over to.
int run_main(std::span<const std::string> argv, std::ostream& out, std::ostream& err, const Roads& roads);

}  // namespace quorvel
