# Warnings as errors, for the project's own targets only.
function(qz_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wshadow -Wnon-virtual-dtor -Wformat=2)
endfunction()
