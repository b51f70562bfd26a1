// The layer-norm moments wrappers: plain, or also storing the sum
// (NORM_STORE_SUM), each calling its own worklet of "layer_norm_distributed".

#ifdef NORM_STORE_SUM
#define WORKER_CALL_SYMBOL add_layer_norm_moments
#define WORKER_WORKLET_SYMBOL __runWorklet_AddLayerNormMoments
#else
#define WORKER_CALL_SYMBOL layer_norm_moments
#define WORKER_WORKLET_SYMBOL __runWorklet_LayerNormMoments
#endif
#define WORKER_FRAME_BYTES 32
#include "worker_wrapper.inc"
