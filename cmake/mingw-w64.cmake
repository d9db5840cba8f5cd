# Cross-builds LibQZComm for 64-bit Windows with Debian's mingw-w64, and runs
# the built programs (tests included) under Wine.
#
# The -posix compilers are the ones whose run-time has std::thread; the -win32
# ones lack it with this GCC.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QZ_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QZ_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QZ_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QZ_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${QZ_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${QZ_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GCC 12's -Wrestrict reports a false overlap inside libstdc++ for
# "literal" + std::string&& at -O2 and above (GCC bug 105651); with warnings
# as errors it would fail correct code. Only the mingw build inlines that
# path this way, so only this build turns the warning off.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict")

# The C and C++ run-times and winpthreads go into every binary, so the DLL and
# the programs need nothing beside the system DLLs of Windows.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest (and test discovery) run the .exe files through Wine, in a prefix of
# this build folder's own, so builds never share or disturb one another. The
# build folder, where qzcomm.dll is made, is on the DLL search path, so test
# programs that import the library find it wherever they live. The tests start
# the prefix's Wine server before the first test and end it after the last
# (tests/CMakeLists.txt), with the same script.
set(QZ_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
set(QZ_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QZ_WINE_RUN} ${QZ_WINE_PREFIX} ${CMAKE_BINARY_DIR})
