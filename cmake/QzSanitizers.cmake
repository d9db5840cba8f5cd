# QZCOMM_SANITIZE: empty, "address" (AddressSanitizer with UndefinedBehaviorSanitizer)
# or "thread". Applies to everything in the build, GoogleTest included, so the
# instrumented code and its callers agree.
set(QZCOMM_SANITIZE "" CACHE STRING "address, thread or empty")
if(QZCOMM_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # The endpoint lifecycle's transition checks (src/frame/lifecycle.h).
  add_compile_definitions(QZCOMM_LIFECYCLE_CHECKS=1)
elseif(QZCOMM_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(QZCOMM_LIFECYCLE_CHECKS=1)
elseif(NOT QZCOMM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QZCOMM_SANITIZE must be address, thread or empty")
endif()
