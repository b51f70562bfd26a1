// Converts F32 elements to F16.
#define WORKLET CastF32ToF16
#include "worklet.inc"
