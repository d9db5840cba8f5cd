target_sources(qzcomm_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/posix_socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/posix_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/posix_mapping.cpp
  ${CMAKE_CURRENT_LIST_DIR}/posix_fork.cpp)
target_sources(qzcomm_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/posix_wake.cpp)
