// Element-wise F16 worklets: layer norm (plain, NORM_WITH_ADD or NORM_FP8) or add.

#ifdef JOB_LayerNormF16
#ifdef NORM_WITH_ADD
#define WORKLET AddLayerNormF16
#else
#ifdef NORM_FP8
#define WORKLET LayerNormF8
#else
#define WORKLET LayerNormF16
#endif
#endif
#else
#ifdef JOB_AddF16
#define WORKLET AddF16
#else
#error elementwise_f16 needs JOB_LayerNormF16 or JOB_AddF16
#endif
#endif
#include "worklet.inc"
