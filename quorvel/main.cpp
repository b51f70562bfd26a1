#include <iostream>
#include <string>
#include <vector>

#include "quorvel/app.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  return quorvel::run_main(arguments, std::cout, std::cerr);
}
