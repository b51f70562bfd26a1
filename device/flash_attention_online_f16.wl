// Flash attention with an online softmax over ATTENTION_MATRICES matrices.
#define WORKLET ${ATTENTION_JOB_NAME}
#include "worklet.inc"
