# The public header carries the version as macros, so that a host can test it
# at compile time without any generated file. project(VERSION) is the one place
# it is decided; configuring fails as soon as the two drift apart.
function(qz_check_header_version header)
  file(STRINGS ${header} lines REGEX "^#define QZCOMM_VERSION")
  foreach(part MAJOR MINOR PATCH)
    set(${part} "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^#define QZCOMM_VERSION_${part}[ \t]+([0-9]+)")
        set(${part} ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
  set(text "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^#define QZCOMM_VERSION[ \t]+\"([^\"]*)\"")
      set(text ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(NOT "${MAJOR}.${MINOR}.${PATCH}" STREQUAL PROJECT_VERSION
     OR NOT text STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "${header} says version ${MAJOR}.${MINOR}.${PATCH} "
      "(\"${text}\"), project() says ${PROJECT_VERSION}: update both together")
  endif()
endfunction()
