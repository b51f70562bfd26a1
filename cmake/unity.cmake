# Unity batches: a target's sources compile in batches of up to
# ZUR_UNITY_BATCH_SIZE files (ZUR_UNITY_TEST_BATCH_SIZE for a test program, a
# target named *-tests, or its support library *-test-support), one translation
# unit per batch, so that the library and GoogleTest headers are parsed, and their templates instantiated
# and optimised, once per batch instead of once per file.
#
# Files of one batch share one translation unit, so the batches are formed
# from what each file declares at file scope (read at configure time; every
# scanned source is a configure dependency, so edits re-form them):
# - a `using namespace x;` at column 0 outside any named namespace (at file
#   scope or in an unnamed namespace) stays in force for the rest of the
#   batch: files join only files with exactly the same such directives;
# - one inside a named namespace `n` stays in force wherever `n` (or a
#   namespace nested in it) is opened later in the batch: a file that opens
#   `n` joins a batch only when every such directive already there is one of
#   its own; and a file with such a directive joins a batch only when no file
#   there declares an internal name in the global namespace or in a namespace
#   enclosing `n` (the directive's names are found as if declared in the
#   innermost namespace enclosing both). A test file that wraps its body in a
#   namespace of its own, named after the file, therefore joins any batch
#   whose files keep their helpers in namespaces of their own too;
# - two files never share a batch when both declare the same internal name
#   in the same enclosing namespace (anything in an unnamed namespace; static,
#   const, constexpr or inline declarations and aliases elsewhere), unless both
#   are the same alias: each file's helpers and constants stay its own.
#   ADL hooks (write_debug, read_json, write_json, PrintTo) and operators are
#   overloads by design and do not count.
# Among the files allowed together, a file joins the first batch with room, in
# sorted path order, so neighbouring files of one directory stay together.
#
# The scan reads column-0 lines only (namespace-scope declarations, as the
# tree is formatted); a clash it cannot see (say, two overloads made
# ambiguous) shows as an error in Unity/unity_*.cxx: rename the helper, or
# list the file in the component's UNITY_ALONE (compiled on its own).

# The internal names a file declares, each as `<enclosing namespace>::<name>`,
# and its aliases also as `<enclosing namespace>::<name>=<aliased>`;
# `directives` gets its sorted file-scope `using namespace` directives,
# `scoped` those inside a named namespace as `<namespace>><directive>`, and
# `opened` every named namespace the file opens.
function(_zur_unity_scan source names_var aliases_var directives_var scoped_var opened_var)
  file(STRINGS "${source}" lines REGEX "^[A-Za-z_}]")
  set(names)
  set(aliases)
  set(directives)
  set(scoped)
  set(opened)
  set(open)
  set(enclosing "")
  set(unnamed FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^using namespace ([A-Za-z0-9_:]+);")
      if(enclosing STREQUAL "")
        list(APPEND directives "${CMAKE_MATCH_1}")
      else()
        list(APPEND scoped "${enclosing}>${CMAKE_MATCH_1}")
      endif()
    elseif(line STREQUAL "namespace {")
      set(unnamed TRUE)
    elseif(line STREQUAL "}  // namespace")
      set(unnamed FALSE)
    elseif(line MATCHES "^namespace ([A-Za-z0-9_:]+) {$")
      list(APPEND open "${CMAKE_MATCH_1}")
      string(JOIN "::" enclosing ${open})
      list(APPEND opened "${enclosing}")
    elseif(line MATCHES "^}  // namespace [A-Za-z0-9_:]+$" AND open)
      list(POP_BACK open)
      string(JOIN "::" enclosing ${open})
    elseif(line MATCHES "^(TEST|TYPED_TEST|INSTANTIATE_|MATCHER|ACTION|template|static_assert|extern|})"
           OR line MATCHES "[^A-Za-z0-9_]operator[^A-Za-z0-9_]")
      # Tests, template heads, closing braces, operators.
    elseif(line MATCHES "^(namespace|using) ([A-Za-z0-9_]+) = (.*)$")
      list(APPEND names "${enclosing}::${CMAKE_MATCH_2}")
      string(REPLACE ";" "" aliased "${CMAKE_MATCH_3}")
      list(APPEND aliases "${enclosing}::${CMAKE_MATCH_2}=${aliased}")
    elseif(line MATCHES "^using ")
      # A using-declaration names an existing entity.
    elseif(NOT unnamed AND NOT line MATCHES "^(static|constexpr|const|inline) ")
      # Outside unnamed namespaces only these have internal linkage (or may
      # be defined once per translation unit); the rest is the library's own.
    elseif(line MATCHES "^(struct|class|union|enum class|enum struct|enum) ([A-Za-z0-9_]+)")
      list(APPEND names "${enclosing}::${CMAKE_MATCH_2}")
    elseif(line MATCHES "^[^(={]*[ *&]([A-Za-z_][A-Za-z0-9_]*) *[(={[]")
      set(name "${CMAKE_MATCH_1}")
      if(NOT name MATCHES "^(write_debug|read_json|write_json|PrintTo)$")
        list(APPEND names "${enclosing}::${name}")
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT directives)
  list(REMOVE_DUPLICATES directives)
  list(REMOVE_DUPLICATES scoped)
  list(REMOVE_DUPLICATES opened)
  set(${names_var} "${names}" PARENT_SCOPE)
  set(${aliases_var} "${aliases}" PARENT_SCOPE)
  set(${directives_var} "${directives}" PARENT_SCOPE)
  set(${scoped_var} "${scoped}" PARENT_SCOPE)
  set(${opened_var} "${opened}" PARENT_SCOPE)
endfunction()

# Sets `result` to TRUE when a directive of `scoped` (`<namespace>><directive>`)
# would reach into a namespace of `opened` whose file lacks it (`peer_scoped`).
function(_zur_unity_scoped_clash scoped opened peer_scoped result)
  set(clash FALSE)
  foreach(entry IN LISTS scoped)
    if(clash)
      break()
    endif()
    string(FIND "${entry}" ">" split)
    string(SUBSTRING "${entry}" 0 ${split} space)
    foreach(namespace IN LISTS opened)
      string(FIND "${namespace}::" "${space}::" at)
      if(at EQUAL 0 AND NOT entry IN_LIST peer_scoped)
        set(clash TRUE)
        break()
      endif()
    endforeach()
  endforeach()
  set(${result} ${clash} PARENT_SCOPE)
endfunction()

# Sets `result` to TRUE when a name of `names` (`<namespace>::<name>`) sits in
# the global namespace or in a namespace enclosing one with a directive of
# `scoped`: the directive's names are found as if declared in a common
# enclosing namespace, so such a name could meet them in the file's lookups.
function(_zur_unity_hidden_clash scoped names result)
  set(clash FALSE)
  foreach(entry IN LISTS scoped)
    string(FIND "${entry}" ">" split)
    string(SUBSTRING "${entry}" 0 ${split} space)
    foreach(name IN LISTS names)
      string(REGEX REPLACE "::[^:]*$" "" enclosing "${name}")
      string(FIND "${space}::" "${enclosing}::" at)
      if(enclosing STREQUAL "" OR at EQUAL 0)
        set(clash TRUE)
        break()
      endif()
    endforeach()
    if(clash)
      break()
    endif()
  endforeach()
  set(${result} ${clash} PARENT_SCOPE)
endfunction()

# zur_unity(<target> [ALONE <files>...])
# Builds the target in unity batches (see above). ALONE files, relative to the
# current source directory, are compiled on their own.
function(zur_unity target)
  cmake_parse_arguments(ARG "" "" "ALONE" ${ARGN})
  if(NOT ZUR_UNITY_BUILD)
    return()
  endif()
  set(alone)
  foreach(file IN LISTS ARG_ALONE)
    get_filename_component(file "${file}" ABSOLUTE)
    list(APPEND alone "${file}")
  endforeach()

  set(batch_size ${ZUR_UNITY_BATCH_SIZE})
  if(target MATCHES "-test(s|-support)$" AND DEFINED ZUR_UNITY_TEST_BATCH_SIZE)
    set(batch_size ${ZUR_UNITY_TEST_BATCH_SIZE})
  endif()

  get_target_property(sources ${target} SOURCES)
  set(candidates)
  foreach(source IN LISTS sources)
    get_filename_component(source "${source}" ABSOLUTE)
    if(source MATCHES "\\.cpp$" AND EXISTS "${source}")
      list(APPEND candidates "${source}")
    endif()
  endforeach()
  list(SORT candidates)

  set(scanned)
  foreach(source IN LISTS candidates)
    if(source IN_LIST alone)
      set_source_files_properties("${source}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    endif()
    list(APPEND scanned "${source}")
    _zur_unity_scan("${source}" names aliases directives scoped opened)
    string(JOIN "+" key ${directives})
    string(REPLACE "::" "-" key "${key}")
    if(key STREQUAL "")
      set(key "batch")
    endif()
    if(NOT DEFINED "count_${key}")
      set("count_${key}" 0)
    endif()

    # The first batch of this key with room and without a clash.
    set(chosen "")
    set(index 0)
    while(index LESS count_${key})
      set(batch "${key}_${index}")
      list(LENGTH "files_${batch}" size)
      set(clash FALSE)
      if(size GREATER_EQUAL batch_size)
        set(clash TRUE)
      endif()
      foreach(name IN LISTS names)
        if(clash)
          break()
        endif()
        if(name IN_LIST "names_${batch}")
          # The same alias twice is allowed; anything else with this name clashes.
          set(clash TRUE)
          foreach(alias IN LISTS aliases)
            if(alias MATCHES "^([^=]*)=" AND CMAKE_MATCH_1 STREQUAL name AND alias IN_LIST "aliases_${batch}")
              set(clash FALSE)
            endif()
          endforeach()
        endif()
      endforeach()
      # A file goes last into its batch (files are taken in the sorted order the
      # batch includes them), so only the directives already there can reach it.
      if(NOT clash)
        _zur_unity_scoped_clash("${scoped_${batch}}" "${opened}" "${scoped}" clash)
      endif()
      if(NOT clash)
        _zur_unity_hidden_clash("${scoped}" "${names_${batch}}" clash)
      endif()
      if(NOT clash)
        set(chosen "${batch}")
        break()
      endif()
      math(EXPR index "${index} + 1")
    endwhile()
    if(chosen STREQUAL "")
      set(chosen "${key}_${count_${key}}")
      math(EXPR "count_${key}" "${count_${key}} + 1")
    endif()
    list(APPEND "files_${chosen}" "${source}")
    list(APPEND "names_${chosen}" ${names})
    list(APPEND "aliases_${chosen}" ${aliases})
    list(APPEND "scoped_${chosen}" ${scoped})
    list(APPEND "opened_${chosen}" ${opened})
    set_source_files_properties("${source}" PROPERTIES UNITY_GROUP "${chosen}")
  endforeach()

  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${scanned})
endfunction()
