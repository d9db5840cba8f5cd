target_sources(qzcomm_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ring.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ring_wait.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ring_mapping.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ring_producer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ring_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sharemem.cpp)
