// Casts between F8 and wider elements (INPUT_BYTES to OUTPUT_BYTES).
#define WORKLET ${CAST_JOB}
#include "worklet.inc"
