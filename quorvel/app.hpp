// The program's entry: start-up, command line and dispatch to a road.
#pragma once

namespace quorvel {

// Runs the program and returns its exit status; a failed run prints
// "Error: " and the error chain on standard error and returns 1.
int run_main(int argc, char** argv);

}  // namespace quorvel
