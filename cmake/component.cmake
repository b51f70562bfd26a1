include("${CMAKE_CURRENT_LIST_DIR}/unity.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/test_suites.cmake")

# Test programs compile their own code with -O1 in optimised builds: their
# bodies are straight-line tables and assertions, -O2 spends a fifth more
# compile time on them for nothing. The code under test keeps the build type's
# level in the component libraries.
set(ZUR_TEST_OPTIMIZATION $<$<CONFIG:RelWithDebInfo,Release>:-O1>)

# Precompiled headers: the standard library, fmt (through the debug printer)
# and GoogleTest are parsed once for all libraries and once for all test
# programs instead of once per translation unit. Two carrier targets build
# them; every library and test program reuses theirs, which needs the same
# compile flags (the usage requirements below match what zur-common and the
# test programs get). A target whose flags drift still builds correctly: GCC
# then ignores the stale header and parses the listed headers itself.
set(ZUR_PCH_HEADERS <algorithm> <expected> <functional> <map> <memory> <optional> <set> <string> <variant>
                    <vector> "${CMAKE_SOURCE_DIR}/zur-common/debug.hpp")
if(ZUR_PRECOMPILED_HEADERS)
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/pch/pch.cpp" CONTENT "// Carries the precompiled headers.\n")
  add_library(zur-pch OBJECT "${CMAKE_BINARY_DIR}/pch/pch.cpp")
  target_include_directories(zur-pch PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(zur-pch PRIVATE fmt::fmt spdlog::spdlog)
  target_precompile_headers(zur-pch PRIVATE ${ZUR_PCH_HEADERS})

  add_library(zur-test-pch OBJECT "${CMAKE_BINARY_DIR}/pch/pch.cpp")
  target_include_directories(zur-test-pch PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(zur-test-pch PRIVATE fmt::fmt spdlog::spdlog GTest::gtest)
  target_compile_definitions(zur-test-pch PRIVATE ZUR_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                  ZUR_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_compile_options(zur-test-pch PRIVATE ${ZUR_TEST_OPTIMIZATION})
  target_precompile_headers(zur-test-pch PRIVATE ${ZUR_PCH_HEADERS} <gtest/gtest.h>)
endif()

# zur_precompiled_headers(<target> [TESTS])
# Reuses the libraries' (or with TESTS the test programs') precompiled headers.
function(zur_precompiled_headers target)
  cmake_parse_arguments(ARG "TESTS" "" "" ${ARGN})
  if(NOT ZUR_PRECOMPILED_HEADERS)
    return()
  endif()
  if(ARG_TESTS)
    target_precompile_headers(${target} REUSE_FROM zur-test-pch)
  else()
    target_precompile_headers(${target} REUSE_FROM zur-pch)
  endif()
endfunction()

# zur_test_support(<target> <sources>... LINK <libraries>...)
# The static library of a test program's support bodies: compiled as the test
# programs are (-O1, the tests' precompiled headers, unity batches), and
# linking what its headers' users need.
function(zur_test_support target)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  add_library(${target} STATIC ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PUBLIC ${ARG_LINK} GTest::gmock GTest::gtest)
  if(TARGET zur-common-testing)
    target_link_libraries(${target} PUBLIC zur-common-testing)
  endif()
  target_compile_definitions(${target} PRIVATE ZUR_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                               ZUR_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_compile_options(${target} PRIVATE ${ZUR_TEST_OPTIMIZATION})
  zur_unity(${target})
  zur_precompiled_headers(${target} TESTS)
endfunction()

# zur_component(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [UNITY_ALONE <files>...])
# One static library per component from every .cpp below the component directory
# (tests, tools and test support excluded), plus one GoogleTest executable from <component>/tests/ when it has tests, one CTest test per suite.
# Both build in unity batches (zur_unity); UNITY_ALONE lists files, relative to the
# component directory, that are compiled on their own.
function(zur_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;UNITY_ALONE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "/tests/")
  list(FILTER sources EXCLUDE REGEX "/tools/")
  list(FILTER sources EXCLUDE REGEX "/testing/")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/generated")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    zur_unity(${name} ALONE ${ARG_UNITY_ALONE})
    zur_precompiled_headers(${name})
  else()
    # A component whose sources have not arrived yet: headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/generated")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  # Every other .cpp file in tests/ holds the bodies of a test-support header:
  # compiled once into <name>-test-support instead of again in every batch that
  # includes the header (the benchmarks link it too).
  set(support ${tests})
  list(FILTER support EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  if(support)
    zur_test_support(${name}-test-support ${support} LINK ${name} ${ARG_TEST_DEPS})
  endif()
  if(tests)
    add_executable(${name}-tests ${tests})
    target_link_libraries(${name}-tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    if(support)
      target_link_libraries(${name}-tests PRIVATE ${name}-test-support)
    endif()
    # Shared test support (zur-common/testing/); zur-common links its own below.
    if(TARGET zur-common-testing)
      target_link_libraries(${name}-tests PRIVATE zur-common-testing)
    endif()
    # Tests find the source tree (device sources, fixtures) and the build tree
    # (the stand-in SDK) through these two paths.
    target_compile_definitions(${name}-tests PRIVATE ZUR_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                     ZUR_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
    target_compile_options(${name}-tests PRIVATE ${ZUR_TEST_OPTIMIZATION})
    zur_unity(${name}-tests ALONE ${ARG_UNITY_ALONE})
    zur_precompiled_headers(${name}-tests TESTS)
    zur_add_test_suites(${name}-tests)
  endif()
endfunction()

# zur_embed_text(<source file> <generated include>)
# Makes a text file of the source tree (a page template) available to C++ as
# one raw string literal: `#include "<generated include>"` expands to it. The
# include lands under the build tree's generated/ directory, which every
# component has on its include path; editing the source re-runs CMake.
function(zur_embed_text source generated)
  set(input "${CMAKE_CURRENT_SOURCE_DIR}/${source}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${input}")
  file(READ "${input}" text)
  string(FIND "${text}" ")zur_embedded\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${source} contains the raw string delimiter )zur_embedded\"")
  endif()
  set(output "${CMAKE_BINARY_DIR}/generated/${generated}")
  # Written only when it changes, so an unrelated reconfigure rebuilds nothing.
  file(WRITE "${output}.new" "R\"zur_embedded(${text})zur_embedded\"\n")
  configure_file("${output}.new" "${output}" COPYONLY)
  file(REMOVE "${output}.new")
endfunction()
