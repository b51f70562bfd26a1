# Run by CTest (see test_suites.cmake): lists a GoogleTest program's suites
# and writes one add_test per suite, or per group of suites that share one
# process, into <listing>.

# zur_list_test_suites(<program> <working directory> <listing> <groups>)
# <groups> is a list of "<name>=<suite regex>" entries (zur_test_process).
function(zur_list_test_suites program directory listing groups)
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

  # A suite joins the first group whose pattern matches its whole name; the
  # group runs where its first suite is listed.
  set(tests)
  foreach(suite IN LISTS suites)
    set(test "${suite}")
    foreach(group IN LISTS groups)
      string(FIND "${group}" "=" split)
      string(SUBSTRING "${group}" 0 ${split} name)
      math(EXPR split "${split} + 1")
      string(SUBSTRING "${group}" ${split} -1 pattern)
      if(suite MATCHES "^(${pattern})$")
        set(test "${name}")
        break()
      endif()
    endforeach()
    # CTest includes this with its default policies, so no IN_LIST here.
    list(FIND tests "${test}" known)
    if(known EQUAL -1)
      list(APPEND tests "${test}")
      set(filter_${test} "${suite}.*")
    else()
      string(APPEND filter_${test} ":${suite}.*")
    endif()
  endforeach()

  set(content "")
  foreach(test IN LISTS tests)
    string(APPEND content
      "add_test([==[${test}]==] \"${program}\" [==[--gtest_filter=${filter_${test}}]==])\n"
      "set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY [==[${directory}]==])\n")
  endforeach()
  file(WRITE "${listing}" "${content}")
endfunction()
