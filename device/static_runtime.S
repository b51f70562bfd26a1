// The device runtime linked into every tile image. Its routines run natively on
// the simulated device; the words below only carry their references to the
// per-tile runtime symbols.

routine tarnwick_static_start
  setzi m11, tarnwick_static_worker_stack_base
  word tarnwick_static_worker_sync_context
  word tarnwick_static_prng_seed
  jump tarnwick_static_program
end

routine tarnwick_static_complete
  setzi m8, tarnwick_static_completion
global_label tarnwick_static_completed
  jump tarnwick_static_completed
end

routine tarnwick_static_worker_barrier
  word tarnwick_static_worker_sync_context
  return
end

routine tarnwick_static_patch_row
  return
end

routine static_patch_repeat_tables
  return
end

routine static_patch_repeat_arithmetic
  return
end

routine tarnwick_static_sample_cycle
  return
end

routine tarnwick_static_host_run
  setzi m2, tarnwick_static_host_staging
  call tarnwick_static_worker_barrier
  return
end

routine tarnwick_static_repeat_call
label loop
  branch_zero .done
  call tarnwick_static_host_run
  jump .loop
label done
  return
end

// Called in two forms: the register form of compute steps (r2 destination,
// r3 source, r4 halfword count) and the table form (r4 pair count, the
// (source, destination) pairs inline after the call word, execution going on
// after the pairs). The routine takes the table form exactly when the word at
// its return address has top byte 0x00: no instruction word generated code
// holds there after a register-form call has that top byte, and the first
// inline source address, a tile SRAM address, always has it.
routine static_copy_u16
  return
end

routine static_copy_u32
  return
end

routine copy_u64
  return
end

routine copy_strided_u32
  return
end

routine copy_strided_u64
  return
end

routine fill_zero_u64
  return
end

routine static_worker_delay
  return
end

routine static_assert_equal_u32
  setzi m8, tarnwick_static_completion
  return
end
