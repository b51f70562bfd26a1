// GEMM kernels with F32 multiplies: the kernel entries only. There are no F32
// dispatch or worker objects, so the entries refer to no routine of another object.

#include "gemm_entries.inc"
