// Sums F16 partial results.
routine reduce_sum_f16
  return
end
