// Unpacks an AMP or block-major shard (UNPACK_SOURCE_ORDER) into row-major order.
#define WORKLET ${UNPACK_JOB_NAME}
#include "worklet.inc"
