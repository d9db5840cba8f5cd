# Installs the build into a fresh prefix, then builds the outside host against
# that prefix twice, through find_package and through pkg-config, and runs both.
# Run by ctest as: cmake -D<variables below> -P install_test.cmake
#   QZ_BUILD_DIR QZ_WORK_DIR QZ_HOST_SOURCE QZ_VERSION QZ_VERSION_MAJOR
#   QZ_LIB_FILE QZ_IMPLIB_FILE (file names of the DLL and its import library)
#   QZ_GENERATOR QZ_MAKE_PROGRAM QZ_CXX QZ_CXX_FLAGS QZ_TOOLCHAIN QZ_EMULATOR
#   QZ_WIN32 QZ_HAS_TOOL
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

if(QZ_WIN32)
  set(exe .exe)
  expect_file(${prefix}/bin/${QZ_LIB_FILE})
  expect_file(${prefix}/lib/${QZ_IMPLIB_FILE})
else()
  set(exe "")
  # The loader looks the library up by its soname, which must carry the major
  # version; the unversioned name is only the development link.
  expect_file(${prefix}/lib/libqzcomm.so)
  expect_file(${prefix}/lib/libqzcomm.so.${QZ_VERSION_MAJOR})
  find_program(READELF readelf REQUIRED)
  run("readelf" ${READELF} -d ${prefix}/lib/libqzcomm.so)
  if(NOT run_output MATCHES "SONAME[^\n]*\\[libqzcomm\\.so\\.${QZ_VERSION_MAJOR}\\]")
    message(FATAL_ERROR "soname is not libqzcomm.so.${QZ_VERSION_MAJOR}:\n${run_output}")
  endif()
endif()
expect_file(${prefix}/include/qzcomm.h)
expect_file(${prefix}/lib/cmake/qzcomm/qzcommConfigVersion.cmake)

if(QZ_HAS_TOOL)
  expect_file(${prefix}/bin/qzcomm${exe})
  run("qzcomm --version" ${QZ_EMULATOR} ${prefix}/bin/qzcomm${exe} --version)
  if(NOT run_output MATCHES "(^|[^0-9.])${QZ_VERSION}([^0-9.]|$)")
    message(FATAL_ERROR "qzcomm --version does not say ${QZ_VERSION}:\n${run_output}")
  endif()
endif()

# Running an installed host: beside its DLL on Windows; on Linux through the
# run path CMake gives it, or through the library path (`lib_path`) for the
# pkg-config build, which has no run path.
function(run_host what program lib_path)
  if(QZ_WIN32)
    get_filename_component(dir ${program} DIRECTORY)
    file(COPY ${prefix}/bin/${QZ_LIB_FILE} DESTINATION ${dir})
  endif()
  string(RANDOM LENGTH 12 ALPHABET abcdefghijklmnopqrstuvwxyz0123456789 suffix)
  run("${what}" ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${lib_path}
    ${QZ_EMULATOR} ${program} ${QZ_VERSION} qzinst${suffix})
  if(NOT run_output MATCHES "host ok ${QZ_VERSION}")
    message(FATAL_ERROR "${what} said:\n${run_output}")
  endif()
endfunction()

# 1. find_package(qzcomm CONFIG) in a project of its own.
set(configure ${CMAKE_COMMAND} -S ${QZ_HOST_SOURCE} -B ${QZ_WORK_DIR}/cmake-host
  -G ${QZ_GENERATOR} -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_PREFIX_PATH=${prefix} -DQZ_EXPECTED_VERSION=${QZ_VERSION}
  -DCMAKE_CXX_COMPILER=${QZ_CXX} "-DCMAKE_CXX_FLAGS=${QZ_CXX_FLAGS}")
if(QZ_MAKE_PROGRAM)
  list(APPEND configure -DCMAKE_MAKE_PROGRAM=${QZ_MAKE_PROGRAM})
endif()
if(QZ_TOOLCHAIN)
  # A cross toolchain confines package searches to its own root, so a cross
  # user names the package directory, as here.
  list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${QZ_TOOLCHAIN}
    -Dqzcomm_DIR=${prefix}/lib/cmake/qzcomm)
endif()
run("configuring the find_package host" ${configure})
run("building the find_package host" ${CMAKE_COMMAND} --build ${QZ_WORK_DIR}/cmake-host)
run_host("the find_package host" ${QZ_WORK_DIR}/cmake-host/host${exe} "")

# 2. pkg-config, seeing only the installed module.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(pc ${CMAKE_COMMAND} -E env --unset=PKG_CONFIG_PATH
  PKG_CONFIG_LIBDIR=${prefix}/lib/pkgconfig ${PKG_CONFIG})
run("pkg-config --modversion" ${pc} --modversion qzcomm)
string(STRIP "${run_output}" modversion)
if(NOT modversion STREQUAL QZ_VERSION)
  message(FATAL_ERROR "pkg-config says version ${modversion}, expected ${QZ_VERSION}")
endif()
run("pkg-config --cflags --libs" ${pc} --cflags --libs qzcomm)
separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
separate_arguments(cxx_flags UNIX_COMMAND "${QZ_CXX_FLAGS}")
file(MAKE_DIRECTORY ${QZ_WORK_DIR}/pc-host)
set(compile ${QZ_CXX} -std=c++20 ${cxx_flags} ${QZ_HOST_SOURCE}/host.cpp
  -o ${QZ_WORK_DIR}/pc-host/host${exe})
if(QZ_WIN32)
  # The MinGW run-times go in statically, as the toolchain does for CMake
  # builds; the library itself through its import library.
  list(APPEND compile -static -Wl,-Bdynamic ${pc_flags} -Wl,-Bstatic)
else()
  list(APPEND compile ${pc_flags})
endif()
run("building the pkg-config host" ${compile})
run_host("the pkg-config host" ${QZ_WORK_DIR}/pc-host/host${exe} ${prefix}/lib)

message(STATUS "installed and used both ways: ${prefix}")
