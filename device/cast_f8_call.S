// The worker wrapper of the F16 to F8 cast.
#include "worker_wrapper.inc"
