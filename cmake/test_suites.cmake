# One CTest test per GoogleTest suite: a suite runs in one process, so the
# fixtures its tests share (placed 1,472-tile programs, built once per process
# and kept) are built once per suite rather than once per test, and a test
# program starts once per suite. `ctest -R <Suite>` selects a suite; a test
# program's own `--gtest_filter` selects single tests.
#
# The suites are listed when CTest starts (`--gtest_list_tests`), as long as
# the program is newer than the last listing, so new tests need no configure
# step.

set(_ZUR_LIST_TEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/list_test_suites.cmake")

# zur_test_process(<target> <name> <suite regex>)
# Runs every suite of <target> whose whole name matches <suite regex> in one
# CTest test <name>, one process, instead of one process per suite: suites
# that share an expensive in-process fixture (the placed 1,472-tile smoke
# programs) then build it once. Suites match the first such group that takes
# them.
function(zur_test_process target name regex)
  if(TARGET ${target})
    set_property(TARGET ${target} APPEND PROPERTY ZUR_TEST_PROCESSES "${name}=${regex}")
  endif()
endfunction()

# zur_add_test_suites(<target>)
# Registers every suite of the GoogleTest program <target> as a CTest test
# named after the suite (or its zur_test_process group), run in the current
# binary directory.
function(zur_add_test_suites target)
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(listing "${base}_suites.cmake")
  set(include_file "${base}_suites_include.cmake")
  string(CONCAT content
    "if(EXISTS \"$<TARGET_FILE:${target}>\")\n"
    "  if(NOT EXISTS \"${listing}\" OR\n"
    "     NOT \"${listing}\" IS_NEWER_THAN \"$<TARGET_FILE:${target}>\" OR\n"
    "     NOT \"${listing}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")\n"
    "    include(\"${_ZUR_LIST_TEST_SUITES_SCRIPT}\")\n"
    "    zur_list_test_suites([==[$<TARGET_FILE:${target}>]==] [==[${CMAKE_CURRENT_BINARY_DIR}]==]\n"
    "                         [==[${listing}]==] [==[$<TARGET_PROPERTY:${target},ZUR_TEST_PROCESSES>]==])\n"
    "  endif()\n"
    "  include(\"${listing}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${include_file}" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
