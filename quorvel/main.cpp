#include <iostream>
#include <string>
#include <vector>

#include "quorvel/app.hpp"
#include "quorvel/thread_room.hpp"
#include "zur-common/heap_policy.hpp"
#include "zur-common/small_heaps.hpp"
#include "zur-sim/device/simulated_device.hpp"

int main(int argc, char** argv) {
  zur_common::adopt_small_heaps();
  zur_common::tune_heap();
  quorvel::fit_threads_to_task_room();
  // The library stays free of the simulated device; the program offers it as
  // "sim:z600" beside the real device nodes.
  zur_sim::device::register_simulated_backend();
  const std::vector<std::string> arguments(argv, argv + argc);
  return quorvel::run_main(arguments, std::cout, std::cerr);
}
