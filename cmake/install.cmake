# What `cmake --install` lays out, and the Debian package that CPack makes of it
# (`scripts/dev package`, or `cpack -G DEB` in a build configured with the prefix /usr).

set(QUORVEL_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the service and timer units are installed: relative to the prefix, or absolute")
# The units are named apart from the default unit ("quorvel") that a run restarts: a run that
# falls back to the defaults must not restart the service it runs in and wait on itself.
configure_file(packaging/quorvel-check.service.in ${PROJECT_BINARY_DIR}/quorvel-check.service
               @ONLY)

# The manual page is compressed at build time, as Debian ships manual pages; -n keeps the name
# and time out of the gzip header, so the same page gives the same bytes.
find_program(QUORVEL_GZIP gzip REQUIRED)
set(quorvel_man_page ${PROJECT_BINARY_DIR}/quorvel.1.gz)
add_custom_command(
  OUTPUT ${quorvel_man_page}
  COMMAND ${QUORVEL_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/docs/quorvel.1 > ${quorvel_man_page}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/quorvel.1
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_target(quorvel_man_page ALL DEPENDS ${quorvel_man_page})

install(TARGETS quorvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS quorvel-send RUNTIME DESTINATION ${QUORVEL_LIBEXEC_DIR})
install(FILES ${quorvel_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES examples/quorvel.toml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES docs/configuration.md docs/delivery.md docs/operations.md docs/development.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
# The README and the docs link to the benchmarks' figures: installed beside them, the links hold.
install(FILES bench/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/bench)
install(FILES ${PROJECT_BINARY_DIR}/quorvel-check.service packaging/quorvel-check.timer
        DESTINATION ${QUORVEL_SYSTEMD_UNIT_DIR})

# What Debian asks of every package: the copyright file (machine-readable, with the licences of
# the code compiled into the programs) and the changelog, which a native package installs
# gzipped as changelog.gz (-9n, as the manual page).
set(quorvel_changelog ${PROJECT_BINARY_DIR}/changelog.gz)
add_custom_command(
  OUTPUT ${quorvel_changelog}
  COMMAND ${QUORVEL_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${quorvel_changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(quorvel_changelog ALL DEPENDS ${quorvel_changelog})
install(FILES packaging/copyright ${quorvel_changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
# lintian reads its overrides only from /usr/share/lintian/overrides: they go with the
# package's prefix, and nowhere else.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          RENAME quorvel)
endif()

# The package holds exactly the installed tree, at the prefix the programs and the service unit
# were configured for (ExecStart names the check by its full path).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Absolute destinations (the units under /lib/systemd/system) must land in the package's tree,
# not in the building machine's.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "quorvel maintainers <maintainers@quorvel.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "free-space check of one disk, with Telegram alerts")
# Lines of at most 80 columns, as Debian wants them.
set(CPACK_PACKAGE_DESCRIPTION
    "quorvel checks the free space of one block device, typically the disk\n"
    "that holds a MariaDB server's temporary files. When the space is below a\n"
    "threshold it alerts a Telegram chat over HTTPS and, if configured,\n"
    "restarts a systemd unit and reports the outcome. One run performs one\n"
    "check, and the systemd timer quorvel-check.timer starts one a minute.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Static-Built-Using names the source packages whose code is compiled or linked into the
# programs: CPack has no variable for the field, so a script adds it to the finished package,
# asking dpkg-query which packages hold these files (cmake/static_built_using.cmake). The
# check, a static PIE, has glibc compiled in (libc.a): a glibc security fix reaches it only
# through a rebuild of the package, and the field says which glibc it was built with.
get_target_property(quorvel_toml_dirs tomlplusplus::tomlplusplus INTERFACE_INCLUDE_DIRECTORIES)
get_target_property(quorvel_expected_dirs tl::expected INTERFACE_INCLUDE_DIRECTORIES)
find_file(QUORVEL_TOML_HEADER toml++/toml.h HINTS ${quorvel_toml_dirs} REQUIRED NO_DEFAULT_PATH)
find_file(QUORVEL_EXPECTED_HEADER tl/expected.hpp HINTS ${quorvel_expected_dirs} REQUIRED
          NO_DEFAULT_PATH)
find_file(QUORVEL_ASIO_HEADER boost/asio.hpp HINTS ${Boost_INCLUDE_DIRS} REQUIRED NO_DEFAULT_PATH)
set(CPACK_QUORVEL_STATIC_FILES ${QUORVEL_TOML_HEADER} ${QUORVEL_EXPECTED_HEADER}
                               ${QUORVEL_ASIO_HEADER})
foreach(archive libstdc++.a libgcc.a libgcc_eh.a libc.a)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${archive}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  cmake_path(NORMAL_PATH path)
  list(APPEND CPACK_QUORVEL_STATIC_FILES "${path}")
endforeach()
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/static_built_using.cmake)
# The C library, OpenSSL and libidn2 come from dpkg-shlibdeps, which finds them in the sender
# (the static check loads no shared library); the C++ runtime and toml++ are compiled in, so
# neither is a dependency.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Without trusted certificates no alert can be delivered; systemd runs the units.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "systemd")
# The maintainer scripts: systemd learns of the units on install; before remove the timer and
# the service are stopped, after it the timer is masked until purge (packaging/postinst, prerm,
# postrm). Strict permissions give them mode 0755 whatever the checkout has.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/packaging/postinst"
    "${PROJECT_SOURCE_DIR}/packaging/prerm" "${PROJECT_SOURCE_DIR}/packaging/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
