// What the worker wrappers share: starting a worklet on the workers and joining them.

routine tarnwick_worker_run
  word tarnwick_static_worker_stack_base
  call tarnwick_worker_join
  return
end

routine tarnwick_worker_join
  return
end
