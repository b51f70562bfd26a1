# zur_component(<name> [DEPS <targets>...])
# One static library per component from every .cpp below the component directory
# (tests excluded), plus one GoogleTest executable from <component>/tests/ when it has tests.
function(zur_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "/tests/")
  list(FILTER sources EXCLUDE REGEX "/tools/")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/generated")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    # A component whose sources have not arrived yet: headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/generated")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(tests)
    add_executable(${name}-tests ${tests})
    target_link_libraries(${name}-tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    # Tests find the source tree (device sources, fixtures) and the build tree
    # (the stand-in SDK) through these two paths.
    target_compile_definitions(${name}-tests PRIVATE ZUR_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                     ZUR_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${name}-tests DISCOVERY_MODE PRE_TEST)
  endif()
endfunction()
