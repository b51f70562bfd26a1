/*
 * Runs the package on the calling thread while a second thread waits on a future with the same
 * timeout. Fulfilling the promise tells that thread the run is over, whether it succeeded or not.
 * The watchdog only reports; it does not stop the run.
 */
#include "quorvel/run_exchange_stress.hpp"

#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "quorvel/diagnose_completion.hpp"

namespace quorvel {
namespace {

constexpr std::uint32_t kHostSyncRegister = 0x3030;

// A function-local static is created on first use, and the language makes that safe between
// threads.
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

// Shared by all runs, so it must be read or replaced with hook_mutex held.
std::function<void()>& watchdog_hook() {
  static std::function<void()> hook;
  return hook;
}

std::expected<void, zur_common::Error> run_sequence(const exchange_stress::StressPackage& package,
                                                    const zur_driver::Device& device,
                                                    zur_driver::HostSession& session, std::chrono::nanoseconds timeout) {
  const std::uint8_t zeros[4] = {0, 0, 0, 0};
  // The call is deferred: its output is collected only after the sync mark is written and
  // completion has been confirmed. An error at any step returns before the later ones.
  auto call = session.invoke_streaming_deferred("run", zeros);
  if (!call) return std::unexpected(zur_common::chain_of(call.error()));
  if (auto marked = device.write_sync_mark(kHostSyncRegister, 1); !marked) {
    return std::unexpected(zur_common::chain_of(marked.error()));
  }
  if (auto completed = diagnose_completion(device, package.application, timeout); !completed) return completed;
  auto output = session.collect(*call);
  if (!output) return std::unexpected(zur_common::chain_of(output.error()));
  return exchange_stress::validate_readbacks(package, *output, std::cerr);
}

}  // namespace

void set_exchange_watchdog_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex());
  watchdog_hook() = std::move(hook);
}

std::expected<void, zur_common::Error> run_exchange_stress(const exchange_stress::StressPackage& package,
                                                           const zur_driver::Device& device,
                                                           zur_driver::HostSession& session,
                                                           std::chrono::nanoseconds timeout) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mutex());
    // Copying the hook under the lock lets it run without the lock, and a replacement set later
    // does not affect this run.
    hook = watchdog_hook();
  }
  std::exception_ptr watchdog_failure;
  // The watchdog only reads tile state through the device's own debug
  // operations, which the device serialises against the main thread's polls.
  std::thread watchdog([&] {
    // An exception leaving a thread's function would terminate the process, so it is kept and
    // turned into an error after the join.
    try {
      if (hook) hook();
      if (finished.wait_for(timeout) != std::future_status::ready) {
        std::cerr << fmt::format("exchange watchdog: {}\n", exchange_stress::live_exchange_state(package, device))
                  << std::flush;
      }
    } catch (...) {
      watchdog_failure = std::current_exception();
    }
  });
  auto result = run_sequence(package, device, session, timeout);
  // This must come before the join; otherwise the join would wait out the rest of the timeout even
  // after a quick run.
  done.set_value();
  watchdog.join();
  // Reading the pointer needs no lock because the join has ended the only writer. A watchdog
  // failure replaces the run's own result, even a successful one.
  if (watchdog_failure) return std::unexpected(zur_common::Error::msg("exchange watchdog panicked"));
  return result;
}

}  // namespace quorvel
