# Fails unless the shared library's dynamic symbol table defines exactly the
# three exported functions. Run as: cmake -DNM=... -DLIB=... -P check_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
  OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[ \t][A-Za-z][ \t]+[^ \t\r\n]+" entries "${table}")
set(defined "")
foreach(entry ${entries})
  string(REGEX REPLACE "^[ \t]([A-Za-z])[ \t]+(.*)$" "\\1;\\2" parts "${entry}")
  list(GET parts 0 kind)
  list(GET parts 1 name)
  # Absolute symbols are version-node names, not code or data.
  if(NOT kind STREQUAL "A")
    list(APPEND defined ${name})
  endif()
endforeach()
list(SORT defined)
set(expected QZComm_CreateClient QZComm_CreateServer QZComm_Release)
if(NOT defined STREQUAL expected)
  message(FATAL_ERROR "exported: '${defined}', expected: '${expected}'")
endif()
message(STATUS "exports: ${defined}")
