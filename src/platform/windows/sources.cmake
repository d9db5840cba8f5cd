target_sources(qzcomm_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/win_platform.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win_mapping.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win_wake.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win_fork.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dllmain.cpp)
target_link_libraries(qzcomm_core PUBLIC ws2_32)
