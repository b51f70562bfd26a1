// Rearranges a row-major shard into an AMP or block-major order (REARRANGE_TARGET_ORDER).
#define WORKLET ${REARRANGE_JOB_NAME}
#include "worklet.inc"
