if(GW_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(GW_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(GW_SANITIZER STREQUAL "fuzzer")
  # Library code is instrumented for coverage; targets add -fsanitize=fuzzer.
  # Undefined behaviour halts the target like a crash, so a fuzz run fails on it.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT GW_SANITIZER STREQUAL "")
  message(FATAL_ERROR "unknown GW_SANITIZER ${GW_SANITIZER}")
endif()
