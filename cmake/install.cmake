# What `cmake --install` lays out.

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
install(FILES ${PROJECT_BINARY_DIR}/quorvel-check.service packaging/quorvel-check.timer
        DESTINATION ${QUORVEL_SYSTEMD_UNIT_DIR})
