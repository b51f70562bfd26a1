#include "zur-common/parallel.hpp"

#include "zur-common/log.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

namespace zur_common::parallel_detail {

void for_each_chunk(std::size_t n, void* ctx, ChunkFn run) {
  if (n == 0) return;
  // A single item gains nothing from a task; run it where we are.
  if (n == 1) {
    run(ctx, 0, 1);
    return;
  }
  // Tasks run under the caller's log spans, whichever thread takes them.
  const log::SpanContext spans = log::SpanContext::current();
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
    log::EnteredSpan entered(spans);
    run(ctx, r.begin(), r.end());
  });
}

void run_isolated(void* ctx, void (*run)(void* ctx)) {
  tbb::this_task_arena::isolate([&] { run(ctx); });
}

}  // namespace zur_common::parallel_detail
