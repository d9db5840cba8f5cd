# One compile test of the seam's include-order rule: compiles SOURCE with the
# build's C++ compiler (syntax only) and compares the outcome with EXPECT:
# "compiles", or "fails" with a diagnostic that matches MESSAGE.
#   cmake -DCXX=... -DSOURCE=... -DINCLUDES=a;b -DEXPECT=... [-DMESSAGE=...] -P check.cmake
set(args -std=c++20 -fsyntax-only)
foreach(dir IN LISTS INCLUDES)
  list(APPEND args -I${dir})
endforeach()
execute_process(COMMAND ${CXX} ${args} ${SOURCE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(EXPECT STREQUAL "compiles")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${SOURCE} follows the include-order rule but does not compile:\n${out}")
  endif()
elseif(EXPECT STREQUAL "fails")
  if(rc EQUAL 0)
    message(FATAL_ERROR "${SOURCE} breaks the include-order rule but compiles")
  endif()
  if(NOT out MATCHES "${MESSAGE}")
    message(FATAL_ERROR "${SOURCE} fails for another reason than the rule "
      "(expected a diagnostic matching '${MESSAGE}'):\n${out}")
  endif()
else()
  message(FATAL_ERROR "EXPECT must be compiles or fails, not '${EXPECT}'")
endif()
