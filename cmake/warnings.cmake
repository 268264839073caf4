# The one list of warning flags for the whole tree.
set(GW_WARNINGS -Wall -Wextra -Werror -Wshadow=local -Wno-unused-parameter
    -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(REMOVE_ITEM GW_WARNINGS -Wshadow=local)
  list(APPEND GW_WARNINGS -Wno-unused-private-field)
else()
  list(APPEND GW_WARNINGS -Wno-format-truncation -Wno-stringop-truncation)
endif()
add_compile_options(${GW_WARNINGS})
