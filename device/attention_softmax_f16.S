// The attention softmax of one key block, scaled by ATTENTION_SCALE_BITS.
routine ${ATTENTION_SOFTMAX_SYMBOL}
  return
end
