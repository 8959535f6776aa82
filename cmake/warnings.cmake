# The warnings every build shows, and PLANWRIGHT_WERROR (on in every preset of CMakePresets.json)
# to make them errors. Each flag here is one the whole tree builds clean with, under GCC 12 and
# clang-16; a flag that only libstdc++'s own headers trip (-Wnull-dereference) is left out.
option(PLANWRIGHT_WERROR "Treat compiler warnings as errors" OFF)
add_compile_options(-Wall -Wextra -Wshadow -Wpedantic -Wformat=2 -Wimplicit-fallthrough
  -Wcast-align "$<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor;-Wold-style-cast;-Woverloaded-virtual>")
if(PLANWRIGHT_WERROR)
  add_compile_options(-Werror)
endif()
