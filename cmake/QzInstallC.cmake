# Install rules of the C interface: its header, libqzcomm_c (qzcomm_c.dll with
# its import library on Windows), the CMake target qzcomm::qzcomm_c (found with
# find_package(qzcomm), whose configuration file loads it when installed) and
# the pkg-config module qzcomm_c. Everything is relative to the install prefix.
include(GNUInstallDirs)

install(FILES ${PROJECT_SOURCE_DIR}/include/qzcomm_c.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(TARGETS qzcomm_c EXPORT qzcomm_cTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
  # Beside the DLL's mingw import library: qzcomm_c.lib for Microsoft's linker.
  install(FILES ${QZCOMM_C_MSVC_IMPORT_LIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
install(EXPORT qzcomm_cTargets
  NAMESPACE qzcomm::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qzcomm)

file(RELATIVE_PATH QZCOMM_PC_TO_PREFIX
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" QZCOMM_PC_TO_PREFIX "${QZCOMM_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/qzcomm_c.pc.in ${PROJECT_BINARY_DIR}/qzcomm_c.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qzcomm_c.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
