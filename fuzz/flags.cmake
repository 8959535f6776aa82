# Compile flags for the fuzz configuration (PLANWRIGHT_FUZZ=ON), included by the top-level
# CMakeLists.txt before any library is defined: every library the fuzz targets link gets
# libFuzzer's coverage instrumentation plus AddressSanitizer and UndefinedBehaviorSanitizer.
# The targets themselves add -fsanitize=fuzzer (fuzz/CMakeLists.txt).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "PLANWRIGHT_FUZZ needs clang (libFuzzer): configure with "
                      "-DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16")
endif()
if(NOT PLANWRIGHT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PLANWRIGHT_FUZZ brings its own sanitizers; leave PLANWRIGHT_SANITIZE empty")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
# The logger takes std::source_location, which libstdc++ 12 builds on clang 15 and later.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 15)
  message(FATAL_ERROR "PLANWRIGHT_FUZZ needs clang 15 or later for std::source_location; "
                      "configure with -DCMAKE_CXX_COMPILER=clang++-16")
endif()
