# kv_embed(OUTPUT file SYMBOL name BASE dir FILES f... [PREFIXED as=path=file...]
#          [DEPENDS extra...] [BROTLI])
# Generates a source file that holds the given files as byte arrays, keyed by
# their path relative to BASE ("/" + relative path when BROTLI, i.e. assets).
function(kv_embed)
  cmake_parse_arguments(E "BROTLI" "OUTPUT;SYMBOL;BASE" "FILES;PREFIXED;DEPENDS" ${ARGN})
  set(args --symbol ${E_SYMBOL} --base ${E_BASE} --out ${E_OUTPUT})
  if(E_BROTLI)
    list(APPEND args --brotli)
  endif()
  # "as=<table path>=<file>" entries: rebuild when their files change too.
  set(prefixed_files "")
  foreach(entry ${E_PREFIXED})
    string(REGEX REPLACE "^as=[^=]*=" "" file "${entry}")
    list(APPEND prefixed_files "${file}")
  endforeach()
  add_custom_command(
    OUTPUT ${E_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gen
    COMMAND kv-embed ${args} ${E_FILES} ${E_PREFIXED}
    DEPENDS kv-embed ${E_FILES} ${prefixed_files} ${E_DEPENDS}
    COMMENT "Embedding ${E_SYMBOL}"
    VERBATIM)
endfunction()
