# What `cmake --install` lays out and how CPack's DEB generator packs it into
# planwright_<version>_<arch>.deb. Paths follow Debian's layout: binaries in /usr/bin, the unit
# in /lib/systemd/system, the settings file in /etc/planwright.

# 2024.3.0-beta is packaged as 2024.3.0~beta: Debian sorts "~" before the release.
if(PLANWRIGHT_PRERELEASE)
  set(PLANWRIGHT_DEB_VERSION "${PROJECT_VERSION}~${PLANWRIGHT_PRERELEASE}")
else()
  set(PLANWRIGHT_DEB_VERSION "${PROJECT_VERSION}")
endif()
set(PLANWRIGHT_MAINTAINER "Daybrook platform team <platform@daybrook.co.uk>"
  CACHE STRING "The Debian package's Maintainer field")

install(TARGETS planwright vstp-publish planwright-deadletters planwright-cif planwright-timetable
  RUNTIME DESTINATION bin)
# The nightly SCHEDULE job's units and the timetable server's are installed beside the service's,
# and none is enabled.
install(FILES deploy/planwright.service deploy/planwright-cif.service deploy/planwright-cif.timer
  deploy/planwright-timetable.service DESTINATION /lib/systemd/system)
# The settings file holds passwords: only root reads it (systemd does, before dropping rights).
install(FILES deploy/planwright.env.example DESTINATION /etc/planwright RENAME planwright.env
  PERMISSIONS OWNER_READ OWNER_WRITE)

# The Prometheus examples live outside the doc folder, which minimal installs leave out, since
# prometheus.yml's rule_files may name the alerts where they are.
install(FILES deploy/prometheus/scrape.yml deploy/prometheus/alerts.yml
  deploy/prometheus/alerts_test.yml DESTINATION share/planwright/prometheus)

set(doc_dir share/doc/planwright)
install(FILES README.md docs/architecture.md deploy/debian/copyright DESTINATION ${doc_dir})
configure_file(deploy/debian/changelog.in ${CMAKE_BINARY_DIR}/package/changelog @ONLY)
find_program(GZIP_PROGRAM gzip REQUIRED)
# Debian wants the changelog and the manual pages compressed, without a timestamp so builds
# are reproducible.
set(compressed)
function(gzip_for_package source name)
  set(out ${CMAKE_BINARY_DIR}/package/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${GZIP_PROGRAM} -9n -c ${source} > ${out}
    DEPENDS ${source})
  set(compressed ${compressed} ${out} PARENT_SCOPE)
endfunction()
gzip_for_package(${CMAKE_BINARY_DIR}/package/changelog changelog)
gzip_for_package(${CMAKE_SOURCE_DIR}/deploy/man/planwright.8 planwright.8)
gzip_for_package(${CMAKE_SOURCE_DIR}/deploy/man/vstp-publish.1 vstp-publish.1)
gzip_for_package(${CMAKE_SOURCE_DIR}/deploy/man/planwright-deadletters.1 planwright-deadletters.1)
gzip_for_package(${CMAKE_SOURCE_DIR}/deploy/man/planwright-cif.1 planwright-cif.1)
gzip_for_package(${CMAKE_SOURCE_DIR}/deploy/man/planwright-timetable.1 planwright-timetable.1)
add_custom_target(package_compressed ALL DEPENDS ${compressed})
install(FILES ${CMAKE_BINARY_DIR}/package/changelog.gz DESTINATION ${doc_dir})
install(FILES ${CMAKE_BINARY_DIR}/package/planwright.8.gz DESTINATION share/man/man8)
install(FILES ${CMAKE_BINARY_DIR}/package/vstp-publish.1.gz
  ${CMAKE_BINARY_DIR}/package/planwright-deadletters.1.gz
  ${CMAKE_BINARY_DIR}/package/planwright-cif.1.gz
  ${CMAKE_BINARY_DIR}/package/planwright-timetable.1.gz DESTINATION share/man/man1)
install(FILES deploy/debian/lintian-overrides DESTINATION share/lintian/overrides
  RENAME planwright)

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_NAME planwright)
set(CPACK_PACKAGE_VERSION "${PLANWRIGHT_DEB_VERSION}")
set(CPACK_PACKAGE_CONTACT "${PLANWRIGHT_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VSTP rail schedule feed to MongoDB timetable service")
set(CPACK_PACKAGE_DESCRIPTION [[
Daybrook planwright subscribes to the VSTP topic of Network Rail's open-data
STOMP broker, turns each short-notice schedule into a timetable record and
writes it to MongoDB. It runs under systemd with readiness and watchdog
notification.
.
The package also carries vstp-publish, which replays captured feed messages
into a STOMP broker; planwright-deadletters, which lists the messages the
service kept as unusable and replays them after a fix; and planwright-cif,
which fetches and imports the SCHEDULE feed's full and update timetable files,
with a systemd timer to run it nightly; and planwright-timetable, which answers
what runs for a train on a date and what calls at a place.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Nothing is stripped: the log stacks read the binaries' own debug information.

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION "${PLANWRIGHT_DEB_VERSION}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/deploy/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
