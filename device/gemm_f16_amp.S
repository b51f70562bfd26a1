// GEMM kernels with F16 (or, with GEMM_NATIVE_FP8, F8) multiplies. One source,
// three kinds of compilation: the shared dispatch routine, the shared worker
// routines of one output group, or the kernel entries of one or two row counts.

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
