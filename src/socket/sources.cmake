target_sources(qzcomm_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/socket_primitives.cpp
  ${CMAKE_CURRENT_LIST_DIR}/raw_socket_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/raw_socket_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slot_table.cpp)
