#include "zur-codegen/exchange/instruction_alignment_retry.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <variant>

#include "zur-common/log.hpp"

namespace zur_codegen::exchange {

namespace {

constexpr std::string_view kRetryTarget = "zur_codegen::exchange";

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

  using zur_common::log::field;
  ZUR_LOG(Info, kRetryTarget, "retrying exchange schedule with incremental instruction-alignment validation",
          field("transfers", transfers));
  const auto started = std::chrono::steady_clock::now();
  ScheduleResult retried = incremental();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ZUR_LOG(Info, kRetryTarget, "finished incremental instruction-alignment validation", field("transfers", transfers),
          field("elapsed_ms", static_cast<std::uint64_t>(elapsed.count())), field("success", retried.has_value()));
  return retried;
}

}  // namespace zur_codegen::exchange
