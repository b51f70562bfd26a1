# zur_embed_text(<target> INPUT <file> OUTPUT <header> SYMBOL <name>)
# Builds a text file of the source tree into <target>: <header> (a path under
# the generated include directory) defines `inline constexpr std::string_view
# <name>` holding the file's bytes, regenerated whenever the file changes.
set(ZUR_EMBED_TEXT_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_text_run.cmake")

function(zur_embed_text target)
  cmake_parse_arguments(ARG "" "INPUT;OUTPUT;SYMBOL" "" ${ARGN})
  set(output "${CMAKE_BINARY_DIR}/generated/${ARG_OUTPUT}")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -DINPUT=${ARG_INPUT} -DOUTPUT=${output} -DSYMBOL=${ARG_SYMBOL} -P
            "${ZUR_EMBED_TEXT_SCRIPT}"
    DEPENDS "${ARG_INPUT}" "${ZUR_EMBED_TEXT_SCRIPT}"
    COMMENT "Embedding ${ARG_OUTPUT}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()
