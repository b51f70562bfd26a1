/*
 * Takes a package through one device run in a fixed order: host files, lock, open and load, then
 * the runner. Each step returns its error at once, so later steps do not start after a failure.
 * The pass line belongs to the outer function, which writes it once the inner scope has closed.
 */
#include "quorvel/device_road.hpp"

#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "quorvel/device_inputs.hpp"
#include "quorvel/device_lock.hpp"
#include "quorvel/open_and_load_once.hpp"

namespace quorvel {
namespace {

// The runtime-only "diagnostic" package starts from the loader's own mark
// (0: tiles / 64) whatever the package records.
std::uint32_t initial_mark(const Arguments& arguments, const zur_package::Application& application) {
  if (arguments.workload == Workload::Diagnostic) return 0;
  return application.host_exchange.initial_mark;
}

// Holds the lock and the device only for this scope, so both are released on every path.
std::expected<void, zur_common::Error> load_and_run(const Arguments& arguments, const StartupValues& values,
                                                    const DeviceInputs& inputs, const LoadedRun& run,
                                                    const Runners& runners, std::ostream& out, std::ostream& err) {
  // Declared before the runtime and therefore destroyed after it, so the device is let go while
  // the lock is still held. Without a lock argument this is an empty optional and the run goes on
  // unlocked.
  auto lock = lock_device(arguments);
  if (!lock) return std::unexpected(lock.error());
  auto runtime = open_and_load_once(arguments.device, inputs.configuration, run.application, inputs.bootloader,
                                    initial_mark(arguments, run.application));
  if (!runtime) return std::unexpected(zur_common::chain_of(runtime.error()));
  return dispatch_runner(*runtime, arguments, values, run, runners, out, err);
}

}  // namespace

std::expected<void, zur_common::Error> run_device_road(const Arguments& arguments, const StartupValues& values,
                                                       const LoadedRun& run, const Runners& runners, std::ostream& out,
                                                       std::ostream& err) {
  auto inputs = read_device_inputs(arguments, values);
  if (!inputs) return std::unexpected(inputs.error());
  if (auto ran = load_and_run(arguments, values, *inputs, run, runners, out, err); !ran) return ran;
  // Reached only after load_and_run returned success, so the line is printed with the device and
  // the lock already released.
  out << fmt::format("package={} tiles={} hardwareTest=PASS\n", arguments.package.string(),
                     run.application.tiles.size())
      << std::flush;
  return {};
}

}  // namespace quorvel
