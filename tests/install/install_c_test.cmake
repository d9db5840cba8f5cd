# Installs the build into a fresh prefix and uses the C interface from there:
# a C host built through find_package (qzcomm::qzcomm_c) and through
# pkg-config (qzcomm_c), and a Python host with the package copied as pip
# would, finding the library on the system's search path and beside itself.
# Each host runs both links. Run by ctest as:
#   cmake -D<variables below> -P install_c_test.cmake
#   QZ_BUILD_DIR QZ_WORK_DIR QZ_SOURCE_DIR QZ_VERSION QZ_VERSION_MAJOR
#   QZ_GENERATOR QZ_MAKE_PROGRAM QZ_CC QZ_C_FLAGS QZ_TOOLCHAIN QZ_EMULATOR
#   QZ_WIN32 QZ_PYTHON (empty: no Python host)
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" QZ_EMULATOR "${QZ_EMULATOR}")

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
    TIMEOUT 120)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_file path)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endfunction()

set(prefix ${QZ_WORK_DIR}/prefix)
file(REMOVE_RECURSE ${QZ_WORK_DIR})
run("cmake --install" ${CMAKE_COMMAND} --install ${QZ_BUILD_DIR} --prefix ${prefix})

expect_file(${prefix}/include/qzcomm_c.h)
expect_file(${prefix}/lib/cmake/qzcomm/qzcomm_cTargets.cmake)
expect_file(${prefix}/lib/pkgconfig/qzcomm_c.pc)
if(QZ_WIN32)
  set(exe .exe)
  expect_file(${prefix}/bin/qzcomm_c.dll)
  expect_file(${prefix}/lib/libqzcomm_c.dll.a)
else()
  set(exe "")
  expect_file(${prefix}/lib/libqzcomm_c.so)
  expect_file(${prefix}/lib/libqzcomm_c.so.${QZ_VERSION_MAJOR})
endif()

# A host run: a free port is not known in advance, so a taken one (the
# server's start gives code 5) is retried with another.
# dll_dir: where a Windows host's DLLs are copied (beside the program).
function(run_host what lib_path dll_dir)
  if(QZ_WIN32 AND dll_dir)
    file(COPY ${prefix}/bin/qzcomm.dll ${prefix}/bin/qzcomm_c.dll DESTINATION ${dll_dir})
  endif()
  foreach(attempt RANGE 5)
    string(RANDOM LENGTH 4 ALPHABET 123456789 n)
    math(EXPR port "20000 + ${n} % 40000")
    string(RANDOM LENGTH 12 ALPHABET abcdefghijklmnopqrstuvwxyz0123456789 suffix)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${lib_path}
      --unset=QZCOMM_LIBRARY ${ARGN} ${port} qzc${suffix}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
    if(NOT out MATCHES "server start: 5|ERR_BIND")
      break()
    endif()
  endforeach()
  if(NOT rc EQUAL 0 OR NOT out MATCHES "host ok ${QZ_VERSION}")
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
endfunction()

# 1. A C host through find_package(qzcomm CONFIG) and qzcomm::qzcomm_c.
set(configure ${CMAKE_COMMAND} -S ${QZ_SOURCE_DIR}/tests/install/c_host
  -B ${QZ_WORK_DIR}/cmake-c-host -G ${QZ_GENERATOR} -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_PREFIX_PATH=${prefix} -DQZ_EXPECTED_VERSION=${QZ_VERSION}
  -DCMAKE_C_COMPILER=${QZ_CC} "-DCMAKE_C_FLAGS=${QZ_C_FLAGS}")
if(QZ_MAKE_PROGRAM)
  list(APPEND configure -DCMAKE_MAKE_PROGRAM=${QZ_MAKE_PROGRAM})
endif()
if(QZ_TOOLCHAIN)
  list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${QZ_TOOLCHAIN}
    -Dqzcomm_DIR=${prefix}/lib/cmake/qzcomm)
endif()
run("configuring the C host" ${configure})
run("building the C host" ${CMAKE_COMMAND} --build ${QZ_WORK_DIR}/cmake-c-host)
run_host("the find_package C host" "" ${QZ_WORK_DIR}/cmake-c-host ${QZ_EMULATOR}
  ${QZ_WORK_DIR}/cmake-c-host/c_host${exe} ${QZ_VERSION})

# 2. The same host through pkg-config, seeing only the installed module.
find_program(PKG_CONFIG pkg-config REQUIRED)
run("pkg-config qzcomm_c" ${CMAKE_COMMAND} -E env --unset=PKG_CONFIG_PATH
  PKG_CONFIG_LIBDIR=${prefix}/lib/pkgconfig ${PKG_CONFIG} --cflags --libs qzcomm_c)
separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
separate_arguments(c_flags UNIX_COMMAND "${QZ_C_FLAGS}")
file(MAKE_DIRECTORY ${QZ_WORK_DIR}/pc-c-host)
set(compile ${QZ_CC} -std=c11 ${c_flags} ${QZ_SOURCE_DIR}/tests/install/c_host/host.c
  -o ${QZ_WORK_DIR}/pc-c-host/c_host${exe})
if(QZ_WIN32)
  list(APPEND compile -static -Wl,-Bdynamic ${pc_flags} -Wl,-Bstatic)
else()
  list(APPEND compile ${pc_flags})
endif()
run("building the pkg-config C host" ${compile})
run_host("the pkg-config C host" ${prefix}/lib ${QZ_WORK_DIR}/pc-c-host ${QZ_EMULATOR}
  ${QZ_WORK_DIR}/pc-c-host/c_host${exe} ${QZ_VERSION})

# 3. A Python host: the package copied where pip would put it, the library
# first from the loader's search path, then from a copy beside the package.
if(QZ_PYTHON)
  set(site ${QZ_WORK_DIR}/site)
  file(COPY ${QZ_SOURCE_DIR}/python/qzcomm DESTINATION ${site})
  run_host("the Python host (system search path)" ${prefix}/lib ""
    ${QZ_PYTHON} ${QZ_SOURCE_DIR}/tests/install/py_host.py ${site} ${QZ_VERSION})
  file(GLOB libs ${prefix}/lib/libqzcomm*.so*)
  file(COPY ${libs} DESTINATION ${site}/qzcomm)
  run_host("the Python host (library beside the package)" "" ""
    ${QZ_PYTHON} ${QZ_SOURCE_DIR}/tests/install/py_host.py ${site} ${QZ_VERSION})
endif()

message(STATUS "C and Python hosts ran both links from ${prefix}")
