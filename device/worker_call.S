// The generic worker wrapper of a worklet-backed kernel.
#include "worker_wrapper.inc"
