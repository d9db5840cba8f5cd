# Install rules: the public header, the shared library (with its import library
# on Windows), the qzcomm tool, a CMake package giving qzcomm::qzcomm and a
# pkg-config module. Everything is relative to the prefix given at install time
# (cmake --install BUILD --prefix DIR), so one build installs anywhere.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QZCOMM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qzcomm)

install(FILES ${PROJECT_SOURCE_DIR}/include/qzcomm.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(TARGETS qzcomm EXPORT qzcommTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
  # Beside the DLL: MSVC hosts link qzcomm.lib, mingw hosts libqzcomm.dll.a.
  install(FILES ${QZCOMM_MSVC_IMPORT_LIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

if(TARGET qzcomm_tool)
  # The tool finds the library beside it in the installed tree, wherever that
  # tree is moved to.
  if(NOT WIN32)
    file(RELATIVE_PATH tool_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(qzcomm_tool PROPERTIES INSTALL_RPATH "$ORIGIN/${tool_to_lib}")
  endif()
  install(TARGETS qzcomm_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT qzcommTargets
  NAMESPACE qzcomm::
  DESTINATION ${QZCOMM_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qzcommConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qzcommConfig.cmake
  INSTALL_DESTINATION ${QZCOMM_CMAKE_DIR})
# The soname changes with the major version, so the package promises the same.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qzcommConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/qzcommConfig.cmake
  ${PROJECT_BINARY_DIR}/qzcommConfigVersion.cmake
  DESTINATION ${QZCOMM_CMAKE_DIR})

# The module finds its prefix from its own location (${pcfiledir}), so it stays
# right for any install prefix.
file(RELATIVE_PATH QZCOMM_PC_TO_PREFIX
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" QZCOMM_PC_TO_PREFIX "${QZCOMM_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/qzcomm.pc.in ${PROJECT_BINARY_DIR}/qzcomm.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qzcomm.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
