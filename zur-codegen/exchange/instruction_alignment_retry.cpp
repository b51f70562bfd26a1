#include "zur-codegen/exchange/instruction_alignment_retry.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

#include "zur-codegen/exchange/phase_alternative.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::exchange {

namespace {

constexpr std::string_view kRetryTarget = "zur_codegen::exchange";

using zur_common::log::field;

void log_retrying(std::size_t transfers) {
  ZUR_LOG(Info, kRetryTarget, "retrying exchange schedule with incremental instruction-alignment validation",
          field("transfers", transfers));
}

void log_finished(std::size_t transfers, std::chrono::steady_clock::duration elapsed, bool success) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
  ZUR_LOG(Info, kRetryTarget, "finished incremental instruction-alignment validation", field("transfers", transfers),
          field("elapsed_ms", static_cast<std::uint64_t>(ms.count())), field("success", success));
}

}  // namespace

bool is_instruction_alignment_failure(const zur_exchange::ExchangeError& error) {
  return error.is_schedule("SENDPICP instruction alignment");
}

bool is_instruction_alignment_failure(const ExchangeLoweringError& error) {
  const auto* wrapped = std::get_if<ExchangeLoweringError::Exchange>(&error.value);
  return wrapped != nullptr && is_instruction_alignment_failure(wrapped->error);
}

ScheduleResult place_with_incremental_retry(std::size_t transfers, const std::function<DeferredPlacement()>& deferred,
                                            const std::function<ScheduleResult(std::stop_token)>& incremental) {
  const auto stands = [](const DeferredPlacement& d) {
    return d.schedule || !d.retryable || !is_instruction_alignment_failure(d.schedule.error());
  };
  struct Timed {
    ScheduleResult schedule;
    std::chrono::steady_clock::duration elapsed;
  };
  // At device scale a large phase's deferred placement mostly fails to
  // align, and the incremental one then sets how long the phase takes:
  // placed after the deferred one instead of beside it, it added minutes to
  // a build whenever two builds' phases had taken every thread. Such a phase
  // waits for a thread; a smaller one's would start too late to gain.
  const auto when_spent = transfers > kWaitInLineTransfers ? zur_common::BesideThread::WhenSpent::wait_in_line
                                                           : zur_common::BesideThread::WhenSpent::run_on_owner;
  auto retried = phase_alternative(
      transfers > kBesideTransfers,
      [&](std::stop_token stop) {
        const auto started = std::chrono::steady_clock::now();
        ScheduleResult schedule = incremental(std::move(stop));
        return Timed{std::move(schedule), std::chrono::steady_clock::now() - started};
      },
      when_spent);
  DeferredPlacement first = deferred();
  if (stands(first)) {
    retried.drop();
    return std::move(first.schedule);
  }
  log_retrying(transfers);
  Timed taken = retried.take();
  log_finished(transfers, taken.elapsed, taken.schedule.has_value());
  return std::move(taken.schedule);
}

}  // namespace zur_codegen::exchange
