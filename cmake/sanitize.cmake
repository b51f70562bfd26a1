# Sanitizer and fuzzing builds.
#
# ZUR_SANITIZE holds a -fsanitize= list (for example "address,undefined", or
# "thread"): every target of the tree is compiled and linked with it, and any
# report ends the program, so a test that triggers one fails.
#
# ZUR_FUZZ marks the build made by scripts/fuzz with AFL++'s compiler wrapper
# (afl-c++ in its classic GCC mode): only the fuzzing programs are wanted there,
# and the wrapper's own settings reach every compile through the launcher, so
# the build does not depend on the environment of whoever runs ninja.
set(ZUR_SANITIZE "" CACHE STRING "Comma-separated -fsanitize= list applied to every target (empty: none)")
option(ZUR_FUZZ "Build the fuzzing programs with AFL++'s instrumenting compiler" OFF)

if(ZUR_SANITIZE)
  # GCC's instrumentation makes -Wmaybe-uninitialized guess wrong about
  # variant and optional members; the plain build keeps that warning.
  add_compile_options(-fsanitize=${ZUR_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all
                      -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=${ZUR_SANITIZE})
endif()

if(ZUR_FUZZ)
  if(ZUR_SANITIZE)
    message(FATAL_ERROR "ZUR_FUZZ brings its own sanitizers (AFL_USE_ASAN, AFL_USE_UBSAN); leave ZUR_SANITIZE empty")
  endif()
  get_filename_component(zur_fuzz_compiler "${CMAKE_CXX_COMPILER}" NAME)
  if(NOT zur_fuzz_compiler MATCHES "^afl-")
    message(FATAL_ERROR "ZUR_FUZZ needs CMAKE_CXX_COMPILER set to AFL++'s afl-c++ (got ${CMAKE_CXX_COMPILER})")
  endif()
  # ccache cannot tell the wrapper's modes apart (they switch on environment
  # variables), so the fuzzing build compiles without it.
  set(zur_afl_env "${CMAKE_COMMAND}" -E env AFL_CC_COMPILER=GCC AFL_USE_ASAN=1 AFL_USE_UBSAN=1 AFL_QUIET=1)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${zur_afl_env})
  set(CMAKE_C_COMPILER_LAUNCHER ${zur_afl_env})
endif()
