// GELU over F8 elements.
routine gelu_f8
  return
end
