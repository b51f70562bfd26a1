// GEMM kernels with F32 multiplies: the kernel entries only. There are no F32
// dispatch or worker objects, so the entries refer to no routine of another object.
// Accumulation: F32 throughout; the accumulate entries add the earlier output.

#include "gemm_entries.inc"
