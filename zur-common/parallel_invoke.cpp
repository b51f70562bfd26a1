#include "zur-common/parallel_invoke.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>

#include "zur-common/log.hpp"

namespace zur_common::parallel_detail {

void invoke_each(std::span<const Job> jobs) {
  // Each job is a task of its own, whichever thread takes it, under the
  // caller's log spans; the pool hands the first exception to the caller.
  const log::SpanContext spans = log::SpanContext::current();
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, jobs.size(), 1),
      [&](const tbb::blocked_range<std::size_t>& range) {
        const log::EnteredSpan entered(spans);
        for (std::size_t i = range.begin(); i < range.end(); ++i) jobs[i].run(jobs[i].context);
      },
      tbb::simple_partitioner());
}

}  // namespace zur_common::parallel_detail
