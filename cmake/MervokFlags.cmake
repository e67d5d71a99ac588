# Warning and sanitizer flags shared by every target of the project.
add_library(mervok_flags INTERFACE)
target_compile_options(mervok_flags INTERFACE -Wall -Wextra -Wpedantic)
if(MERVOK_WERROR)
  target_compile_options(mervok_flags INTERFACE -Werror)
endif()
if(MERVOK_BUILD_FUZZ)
  # The whole tree gets coverage feedback and the sanitizers, not only the
  # harnesses; the harnesses alone link the fuzzer's main.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MERVOK_BUILD_FUZZ needs clang: CC=clang CXX=clang++")
  endif()
  set(MERVOK_SANITIZE address,undefined)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(MERVOK_SANITIZE)
  add_compile_options(-fsanitize=${MERVOK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${MERVOK_SANITIZE})
endif()
