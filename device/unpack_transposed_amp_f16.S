// Unpacks a transposed-left AMP shard of UNPACK_LOGICAL_ROWS x
// UNPACK_LOGICAL_COLUMNS into row-major order.
routine ${UNPACK_CALL_SYMBOL}
  return
end
