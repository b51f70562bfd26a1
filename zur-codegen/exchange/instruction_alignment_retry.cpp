#include "zur-codegen/exchange/instruction_alignment_retry.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "zur-codegen/exchange/beside_task.hpp"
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

ScheduleResult retry_with_incremental_validation(ScheduleResult deferred, std::size_t transfers,
                                                 const std::function<ScheduleResult()>& incremental) {
  if (deferred || !is_instruction_alignment_failure(deferred.error())) return deferred;

  log_retrying(transfers);
  const auto started = std::chrono::steady_clock::now();
  ScheduleResult retried = incremental();
  log_finished(transfers, std::chrono::steady_clock::now() - started, retried.has_value());
  return retried;
}

ScheduleResult place_with_incremental_retry(std::size_t transfers, const std::function<DeferredPlacement()>& deferred,
                                            const std::function<ScheduleResult(std::stop_token)>& incremental) {
  const auto stands = [](const DeferredPlacement& d) {
    return d.schedule || !d.retryable || !is_instruction_alignment_failure(d.schedule.error());
  };
  if (transfers <= kBesideTransfers) {
    DeferredPlacement first = deferred();
    if (stands(first)) return std::move(first.schedule);
    return retry_with_incremental_validation(std::move(first.schedule), transfers,
                                             [&] { return incremental(std::stop_token{}); });
  }

  std::stop_source stop;
  std::optional<ScheduleResult> beside;
  std::chrono::steady_clock::duration elapsed{};
  BesideThread incremental_beside([&] {
    const auto started = std::chrono::steady_clock::now();
    beside.emplace(incremental(stop.get_token()));
    elapsed = std::chrono::steady_clock::now() - started;
  });
  DeferredPlacement first = deferred();
  if (stands(first)) {
    stop.request_stop();
    incremental_beside.wait();
    return std::move(first.schedule);
  }
  log_retrying(transfers);
  incremental_beside.wait();
  log_finished(transfers, elapsed, beside->has_value());
  return std::move(*beside);
}

}  // namespace zur_codegen::exchange
