// GELU (tanh approximation) over F16, optionally adding a bias first.
#ifdef GELU_WITH_BIAS
routine bias_gelu_f16
#else
routine gelu_tanh_approx_f16
#endif
  return
end
