// GEMM kernels with F16 (or, with GEMM_NATIVE_FP8, F8) multiplies. One source,
// three kinds of compilation: the shared dispatch routine, the shared worker
// routines of one output group, or the kernel entries of one or two row counts.
// Accumulation: products and their sums stay in F32 within one call; the
// result (the earlier output added first in the accumulate entries, and F8
// products scaled by the call's power of two) is rounded once to F16, to
// nearest with ties to even.

#ifdef GEMM_DISPATCH_ONLY
routine ${GEMM_DISPATCH_SYMBOL}
  return
end
#else
#ifdef GEMM_WORKER_ONLY
routine ${GEMM_WORKER_SYMBOL}
  call ${GEMM_WORKER_INNER_SYMBOL}
  call ${GEMM_WORKER_OUTPUT_SYMBOL}
  return
end

routine ${GEMM_WORKER_INNER_SYMBOL}
  return
end

routine ${GEMM_WORKER_OUTPUT_SYMBOL}
  return
end
#else
#define GEMM_SHARED_ROUTINES 1
#include "gemm_entries.inc"
#endif
#endif
