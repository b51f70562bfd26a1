#include "quorvel/app.hpp"

#include <expected>
#include <new>
#include <ostream>

#include <fmt/format.h>

#include "quorvel/command_line.hpp"
#include "quorvel/diagnostic/blas_threads.hpp"
#include "quorvel/option_checks.hpp"
#include "quorvel/package_directory.hpp"
#include "quorvel/startup_values.hpp"
#include "quorvel/thread_room.hpp"
#include "zur-common/dotenv.hpp"
#include "zur-common/error.hpp"
#include "zur-common/memory_shortfall.hpp"
#include "zur-runtime/tracing.hpp"

namespace quorvel {
namespace {

std::expected<void, zur_common::Error> run(const Arguments& arguments, std::ostream& out, std::ostream& err,
                                           const Roads& roads) {
  if (auto created = create_package_directory(arguments); !created) return created;
  if (auto checked = check_options(arguments); !checked) return checked;
  auto values = derive_startup_values(arguments);
  if (!values) return std::unexpected(values.error());
  switch (choose_road(arguments)) {
    case Road::ExchangeStress:
      return roads.exchange_stress(arguments, *values, out, err);
    case Road::ScheduleReplay:
      return roads.schedule_replay(arguments, *values, out, err);
    case Road::GraphWorkload:
      break;
  }
  return roads.graph_workload(arguments, *values, out, err);
}

// A run that exhausts its memory (a tight address-space limit, a huge
// workload) ends with an error like any other instead of aborting.
std::expected<void, zur_common::Error> run_reporting_exhaustion(const Arguments& arguments, std::ostream& out,
                                                                std::ostream& err, const Roads& roads) {
  try {
    return run(arguments, out, err, roads);
  } catch (const zur_common::MemoryShortfall& shortfall) {
    return std::unexpected(zur_common::Error::msg(fmt::format("out of memory: {}", shortfall.what())));
  } catch (const std::bad_alloc&) {
    return std::unexpected(zur_common::Error::msg("out of memory: a memory allocation failed"));
  }
}

}  // namespace

int run_main(std::span<const std::string> argv, std::ostream& out, std::ostream& err) {
  return run_main(argv, out, err, Roads{});
}

int run_main(std::span<const std::string> argv, std::ostream& out, std::ostream& err, const Roads& roads) {
  // `.env` may set the logging variables and the SDK fallback, so it comes first.
  zur_common::load_dotenv();
  zur_runtime::init_tracing();
  auto arguments = parse_command_line(argv, out, err);
  if (!arguments) return arguments.error().status;
  // The program started again would take the thread count set below for the user's.
  restart_for_small_heaps(*arguments, argv);
  // Before any other thread exists and before the host reference loads the
  // BLAS library, which reads its thread count from the environment.
  (void)diagnostic::limit_blas_threads();
  fit_heaps_to_run(*arguments);

  auto result = run_reporting_exhaustion(*arguments, out, err, roads);
  if (!result) {
    err << zur_common::render_error_report(result.error()) << '\n' << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace quorvel
