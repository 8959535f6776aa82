# Compile flags for the fuzz configuration (PLANWRIGHT_FUZZ=ON), included by the top-level
# CMakeLists.txt before any library is defined: every library the fuzz targets link gets
# libFuzzer's coverage instrumentation plus AddressSanitizer and UndefinedBehaviorSanitizer.
# The targets themselves add -fsanitize=fuzzer (fuzz/CMakeLists.txt).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "PLANWRIGHT_FUZZ needs clang (libFuzzer): configure with "
                      "-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
endif()
if(NOT PLANWRIGHT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PLANWRIGHT_FUZZ brings its own sanitizers; leave PLANWRIGHT_SANITIZE empty")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
# Clang 14 cannot build libstdc++'s std::source_location, which the logger takes.
string(APPEND CMAKE_CXX_FLAGS " -include \"${CMAKE_CURRENT_LIST_DIR}/source_location.h\"")
# The logger's call stacks include <backtrace.h> (libbacktrace), which Debian ships inside GCC's
# private include folder; clang gets that one header alone (the folder's other headers are
# GCC's own intrinsics). The library, libbacktrace.a, is on clang's search path already.
execute_process(COMMAND gcc -print-file-name=include OUTPUT_VARIABLE gcc_include
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS "${gcc_include}/backtrace.h")
  message(FATAL_ERROR "backtrace.h not found in GCC's include folder (${gcc_include})")
endif()
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz-include")
file(CREATE_LINK "${gcc_include}/backtrace.h" "${CMAKE_BINARY_DIR}/fuzz-include/backtrace.h"
     SYMBOLIC)
include_directories(SYSTEM "${CMAKE_BINARY_DIR}/fuzz-include")
