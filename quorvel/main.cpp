#include "quorvel/app.hpp"

int main(int argc, char** argv) { return quorvel::run_main(argc, argv); }
