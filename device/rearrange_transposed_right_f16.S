// Rearranges a row-major shard of REARRANGE_LOGICAL_ROWS x
// REARRANGE_LOGICAL_COLUMNS into the target order of this routine.
routine ${REARRANGE_CALL_SYMBOL}
  return
end
