# Debian's hardening flags for the release builds (Release, RelWithDebInfo), from which the
# package is made: _FORTIFY_SOURCE, the stack protector, format checks, and a read-only
# relocation table bound at start (-z relro -z now). PIE is the compiler's own default on Debian.
# The optimisation level and the debug information stay the build type's, since the log's call
# stacks read them; so does every source path recorded in the debug information and in the log
# (no -ffile-prefix-map). The sanitizer and fuzz builds bring their own instrumentation and go
# without, as does a machine with no dpkg-buildflags.
option(PLANWRIGHT_HARDENING "Release builds take dpkg-buildflags' hardening flags" ON)

if(PLANWRIGHT_HARDENING AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$"
   AND PLANWRIGHT_SANITIZE STREQUAL "" AND NOT PLANWRIGHT_FUZZ)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  if(DPKG_BUILDFLAGS)
    set(hardening_compile)
    set(hardening_link)
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                ${DPKG_BUILDFLAGS} --get ${kind}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
      separate_arguments(flags UNIX_COMMAND "${flags}")
      foreach(flag ${flags})
        # -Wformat would lower the -Wformat=2 of cmake/warnings.cmake; -Werror=format-security
        # stays.
        if(flag MATCHES "^-(O|g|ffile-prefix-map=|fdebug-prefix-map=|fmacro-prefix-map=)"
           OR flag STREQUAL "-Wformat")
          continue()
        endif()
        if(kind STREQUAL "LDFLAGS")
          list(APPEND hardening_link ${flag})
        else()
          list(APPEND hardening_compile ${flag})
        endif()
      endforeach()
    endforeach()
    list(JOIN hardening_compile " " shown_compile)
    list(JOIN hardening_link " " shown_link)
    message(STATUS "Hardening: ${shown_compile} ${shown_link}")
    add_compile_options(${hardening_compile})
    add_link_options(${hardening_link})
  else()
    message(STATUS "Hardening: no dpkg-buildflags, built without Debian's hardening flags")
  endif()
endif()
