# PLANWRIGHT_SANITIZE: "address" (AddressSanitizer with UndefinedBehaviorSanitizer) or "thread".
set(PLANWRIGHT_SANITIZE "" CACHE STRING "Sanitizer build: address or thread")
if(PLANWRIGHT_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(PLANWRIGHT_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT PLANWRIGHT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PLANWRIGHT_SANITIZE must be address, thread or empty")
endif()
# A sanitizer build checks every load, store and operation it compiles, at any optimisation
# level; what -O2 adds is time, since GCC 12's optimiser works through all that instrumentation
# (an ASan and UBSan test file took 50 s at -O2 against 32 s at -O1). -O1 is the level the
# sanitizers' own documentation advises; tests/ goes lower still (tests/CMakeLists.txt).
if(NOT PLANWRIGHT_SANITIZE STREQUAL "")
  foreach(lang C CXX)
    string(REGEX REPLACE "-O[0-9s]" "-O1" CMAKE_${lang}_FLAGS_RELWITHDEBINFO
      "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
  endforeach()
endif()
# GCC's instrumentation defeats its own flow analysis: under a sanitizer GCC 12 reports
# maybe-uninitialized inside libstdc++'s std::regex and std::function, which the plain build
# finds clean. That warning is the plain build's to give.
if(NOT PLANWRIGHT_SANITIZE STREQUAL "" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-maybe-uninitialized)
endif()
