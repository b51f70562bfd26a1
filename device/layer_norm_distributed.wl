// Layer norm over rows split across tiles: the moments (optionally storing the
// sum) or the application of the combined moments.

#ifdef JOB_LayerNormMoments
#ifdef NORM_STORE_SUM
#define WORKLET AddLayerNormMoments
#else
#define WORKLET LayerNormMoments
#endif
#else
#ifdef JOB_LayerNormApply
#define WORKLET LayerNormApply
#else
#error layer_norm_distributed needs JOB_LayerNormMoments or JOB_LayerNormApply
#endif
#endif
#include "worklet.inc"
