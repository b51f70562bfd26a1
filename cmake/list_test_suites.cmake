# Run by CTest (see test_suites.cmake): lists a GoogleTest program's suites
# and writes one add_test per suite into <listing>.

# zur_list_test_suites(<program> <working directory> <listing>)
function(zur_list_test_suites program directory listing)
  execute_process(
    COMMAND "${program}" --gtest_list_tests
    WORKING_DIRECTORY "${directory}"
    TIMEOUT 30
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    # A program that cannot list its tests shows as one failing test.
    file(WRITE "${listing}"
         "add_test([==[${program}_LIST_FAILED]==] \"${program}\" --gtest_list_tests)\n"
         "set_tests_properties([==[${program}_LIST_FAILED]==] PROPERTIES WORKING_DIRECTORY [==[${directory}]==])\n")
    message(WARNING "${program} --gtest_list_tests failed (${result}):\n${errors}")
    return()
  endif()

  # Suite lines start at column 0 and end with a dot (typed and
  # value-parameterised suites carry a comment after it); test lines are
  # indented.
  string(REPLACE ";" "\\;" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(suites)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ \t#][^ \t#]*)\\.([ \t].*)?$")
      list(APPEND suites "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES suites)

  set(content "")
  foreach(suite IN LISTS suites)
    string(APPEND content
      "add_test([==[${suite}]==] \"${program}\" [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${directory}]==])\n")
  endforeach()
  file(WRITE "${listing}" "${content}")
endfunction()
