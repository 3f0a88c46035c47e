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
install(FILES ${PROJECT_BINARY_DIR}/quorvel-check.service packaging/quorvel-check.timer
        DESTINATION ${QUORVEL_SYSTEMD_UNIT_DIR})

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
set(CPACK_PACKAGE_DESCRIPTION
    "quorvel checks the free space of one block device, typically the disk that holds a\n"
    "MariaDB server's temporary files. When the space is below a threshold it alerts a\n"
    "Telegram chat over HTTPS and, if configured, restarts a systemd unit and reports the\n"
    "outcome. One run performs one check, and the systemd timer quorvel-check.timer starts\n"
    "one a minute.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The C library, OpenSSL and libidn2 come from dpkg-shlibdeps; the C++ runtime and toml++ are
# compiled in, so neither is a dependency.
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
