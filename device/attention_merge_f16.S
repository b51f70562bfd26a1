// Merges the partial attention outputs of the key blocks.
routine ${ATTENTION_MERGE_SYMBOL}
  return
end
