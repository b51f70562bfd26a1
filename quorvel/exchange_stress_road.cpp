/*
 * Turns the parsed arguments into one stress package, writes it to disk and runs it on the device.
 * The pattern chooses a builder from ExchangeStressSteps, a table of replaceable functions, and
 * the same table supplies the diagnostic text, the failure text and the run itself. The host-side
 * work comes first: refusals, build, diagnostics and writing are all done before load_and_stress
 * takes the device lock. Each stage returns std::expected, and the first error ends the road, so
 * the PASS line is reached only after a full run.
 */
#include "quorvel/exchange_stress_road.hpp"

#include <ostream>

#include <fmt/format.h>

#include "quorvel/device_inputs.hpp"
#include "quorvel/device_lock.hpp"
#include "quorvel/exchange_stress/base/build.hpp"
#include "quorvel/exchange_stress/delta/build.hpp"
#include "quorvel/open_and_load_once.hpp"
#include "quorvel/roads.hpp"
#include "quorvel/run_inputs.hpp"
#include "quorvel/run_exchange_stress.hpp"
#include "quorvel/run_timeout.hpp"
#include "quorvel/write_package.hpp"

namespace quorvel {
namespace {

using exchange_stress::StressPackage;
using StressResult = std::expected<void, zur_common::Error>;

// Picks the builder for the chosen pattern and copies over just the arguments that builder takes.
// Wide gets its own option set, Delta and Base get none, so a seed or case count on the command
// line does not reach those two builders.
StressBuild build_stress_package(const Arguments& arguments, const StartupValues& values,
                                 const ExchangeStressSteps& steps, const zur_elf::Toolchain& toolchain) {
  const auto& source = values.runtime_source;
  switch (arguments.exchange_pattern) {
    case ExchangeStressPattern::Wide:
      // The tile count comes from the startup values, not from the arguments, and `validate` is
      // the inverse of the skip flag: skipping set to true gives validate = false.
      return steps.build_wide(
          exchange_stress::WideStressOptions{.active_tiles = values.tile_count,
                                             .first_case = arguments.exchange_wide_first_case,
                                             .cases = arguments.exchange_cases,
                                             .max_words = arguments.exchange_max_words,
                                             .validate = !arguments.exchange_skip_validation,
                                             .receiver_mask = arguments.exchange_wide_receiver_mask,
                                             .explicit_config = arguments.exchange_wide_explicit_config,
                                             .all_active = arguments.exchange_wide_all_active,
                                             .pairs = arguments.exchange_wide_pairs,
                                             .source = arguments.exchange_wide_source,
                                             .first_destination = arguments.exchange_wide_first_destination},
          toolchain, source);
    case ExchangeStressPattern::Delta:
      return steps.build_delta(toolchain, source);
    case ExchangeStressPattern::Base:
      return steps.build_base(toolchain, source);
    // These three share the random builder and differ only in two flags set below: Overlap gives
    // overlap = true and loopback = false, Loopback the reverse, and Random leaves both false. A
    // pattern added to the enum without a case here would also end up in the random builder.
    case ExchangeStressPattern::Random:
    case ExchangeStressPattern::Overlap:
    case ExchangeStressPattern::Loopback:
      break;
  }
  return steps.build_random(
      exchange_stress::RandomStressOptions{.seed = arguments.exchange_seed,
                                           .active_tiles = values.tile_count,
                                           .cases = arguments.exchange_cases,
                                           .max_words = arguments.exchange_max_words,
                                           .max_transfers = arguments.exchange_max_transfers,
                                           .max_compute_delay = arguments.exchange_compute_delay,
                                           .overlap = arguments.exchange_pattern == ExchangeStressPattern::Overlap,
                                           .loopback = arguments.exchange_pattern == ExchangeStressPattern::Loopback},
      toolchain, source);
}

// Lock, device and session live only in this scope and go in the opposite order.
StressResult load_and_stress(const Arguments& arguments, const DeviceInputs& inputs, const StressPackage& package,
                             const ExchangeStressSteps& steps) {
  const auto& application = package.application;
  // The lock is taken before the device is opened, and because it is declared first it is released
  // last, after the runtime has been destroyed.
  auto lock = lock_device(arguments);
  if (!lock) return std::unexpected(lock.error());
  auto runtime = open_and_load_once(arguments.device, inputs.configuration, application, inputs.bootloader,
                                    application.host_exchange.initial_mark);
  if (!runtime) return std::unexpected(zur_common::chain_of(runtime.error()));
  auto session = runtime->host_session(application);
  if (!session) return std::unexpected(zur_common::chain_of(session.error()));
  // The session's own waits and the run below get the same limit, both derived from
  // timeout_seconds.
  session->set_poll_timeout(run_timeout(arguments.timeout_seconds));
  if (auto started = session->start(); !started) return std::unexpected(zur_common::chain_of(started.error()));
  auto ran = steps.run(package, runtime->device(), *session, run_timeout(arguments.timeout_seconds));
  // The failure context is built only when the run failed, and it must be built here, while the
  // runtime still holds the device it is given.
  if (!ran) return std::unexpected(ran.error().context(steps.failure_context(package, runtime->device())));
  return {};
}

}  // namespace

// Fills every entry, so a default-constructed table is ready to use. A caller can overwrite single
// entries afterwards, but must not leave one empty, since calling an empty std::function throws.
ExchangeStressSteps::ExchangeStressSteps()
    : build_random(exchange_stress::build),
      build_wide(exchange_stress::build_wide),
      build_base(exchange_stress::base::build),
      build_delta(exchange_stress::delta::build),
      static_diagnostic(exchange_stress::static_diagnostic),
      failure_context(exchange_stress::failure_context),
      run(run_exchange_stress) {}

// Runs the whole workload on values that are taken as already checked. Text for diagnosis goes to
// `err` and the result line to `out`, so the two can be captured apart.
StressResult run_exchange_stress_workload(const Arguments& arguments, const StartupValues& values,
                                          const ExchangeStressSteps& steps, std::ostream& out, std::ostream& err) {
  if (arguments.reuse_package) {
    return std::unexpected(zur_common::Error::msg(
        "--reuse-package is not supported by exchange-stress because its manifest is generated with the package"));
  }
  // The inspection reads the rows through the compiler's row map, which a
  // stress package does not carry: it would always find no rows at all.
  if (arguments.inspect_exchanges) {
    return std::unexpected(zur_common::Error::msg(
        "--inspect-exchanges is not supported by exchange-stress because its packages carry no exchange row map; "
        "use --exchange-diagnostics to decode a case's rows"));
  }
  const auto toolchain = zur_elf::Toolchain::from_sdk(arguments.sdk);
  auto package = build_stress_package(arguments, values, steps, toolchain);
  if (!package) return std::unexpected(package.error());
  // The decoded rows are printed before the package is written or the device is touched, so they
  // are available even when a later step fails. Without a chosen case, case 0 is shown.
  if (arguments.exchange_diagnostics) {
    auto text = steps.static_diagnostic(*package, arguments.exchange_diagnostic_case.value_or(0));
    if (!text) return std::unexpected(text.error());
    err << *text << '\n' << std::flush;
  }
  // The package stays on disk when the device run fails afterwards.
  if (auto written = write_package(package->application, arguments.package); !written) return written;

  auto inputs = read_device_inputs(arguments, values);
  if (!inputs) return std::unexpected(inputs.error());
  if (auto stressed = load_and_stress(arguments, *inputs, *package, steps); !stressed) return stressed;
  // The Delta builder takes no case count, so the line reports 1 for it: with exchange_cases at
  // 100, Delta still prints exchangeCases=1.
  const std::uint32_t cases = arguments.exchange_pattern == ExchangeStressPattern::Delta ? 1 : arguments.exchange_cases;
  // The seed is printed in hexadecimal for every pattern, also for those whose builder is not
  // given it; a seed of 255 appears as 0xff.
  out << fmt::format("package={} seed={:#x} exchangeCases={} hardwareTest=PASS\n", arguments.package.string(),
                     arguments.exchange_seed, cases)
      << std::flush;
  return {};
}

// Entry point with the real steps. The workload gets the values returned by the check, not the
// ones passed in, so later stages must keep reading from `checked`.
std::expected<void, zur_common::Error> run_exchange_stress_road(const Arguments& arguments, const StartupValues& values,
                                                                std::ostream& out, std::ostream& err) {
  auto checked = check_run_inputs(arguments, values, Road::ExchangeStress);
  if (!checked) return std::unexpected(checked.error());
  return run_exchange_stress_workload(arguments, *checked, ExchangeStressSteps{}, out, err);
}

}  // namespace quorvel
