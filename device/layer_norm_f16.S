// The layer-norm wrappers: plain, with a residual add (NORM_WITH_ADD) or with an
// F8 output (NORM_FP8), each calling its own worklet of "elementwise_f16".

#ifdef NORM_WITH_ADD
#define WORKER_CALL_SYMBOL add_layer_norm_f16
#define WORKER_WORKLET_SYMBOL __runWorklet_AddLayerNormF16
#else
#ifdef NORM_FP8
#define WORKER_CALL_SYMBOL layer_norm_f8
#define WORKER_WORKLET_SYMBOL __runWorklet_LayerNormF8
#else
#define WORKER_CALL_SYMBOL layer_norm_f16
#define WORKER_WORKLET_SYMBOL __runWorklet_LayerNormF16
#endif
#endif
#define WORKER_FRAME_BYTES 32
#include "worker_wrapper.inc"
