# Run by CPack after it has written the Debian package (CPACK_POST_BUILD_SCRIPTS): adds the
# control field Static-Built-Using, which CPack cannot write, naming the Debian source packages
# whose code the build compiled or linked into the programs, with their exact versions.
#
# CPACK_QUORVEL_STATIC_FILES lists one file of each such part as the build used it (a header of
# each header-only library, the static archives of the GCC runtime and of the C library);
# dpkg-query names the package that holds it and that package's source. A file that no
# installed package holds fails the packaging: the field would otherwise be silently
# incomplete.

find_program(DPKG_QUERY dpkg-query REQUIRED)
find_program(DPKG_DEB dpkg-deb REQUIRED)

set(sources)
foreach(file IN LISTS CPACK_QUORVEL_STATIC_FILES)
  execute_process(COMMAND ${DPKG_QUERY} --search ${file} OUTPUT_VARIABLE owner
                  RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Static-Built-Using: no Debian package holds ${file}: ${error}")
  endif()
  # "libstdc++-12-dev:amd64: /usr/lib/gcc/..." -> libstdc++-12-dev:amd64
  string(REGEX REPLACE ": .*" "" package "${owner}")
  execute_process(COMMAND ${DPKG_QUERY} --show "--showformat=\${source:Package} (= \${source:Version})"
                          ${package}
                  OUTPUT_VARIABLE source RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR source STREQUAL "")
    message(FATAL_ERROR "Static-Built-Using: no source package known for ${package}")
  endif()
  list(APPEND sources "${source}")
endforeach()
list(REMOVE_DUPLICATES sources)
list(SORT sources)
list(JOIN sources ", " field)

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${DPKG_DEB} --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(READ "${tree}/DEBIAN/control" control)
  string(REPLACE "\nDescription:" "\nStatic-Built-Using: ${field}\nDescription:" control
                 "${control}")
  if(NOT control MATCHES "\nStatic-Built-Using: ")
    message(FATAL_ERROR "Static-Built-Using: no Description field in ${deb}")
  endif()
  file(WRITE "${tree}/DEBIAN/control" "${control}")
  execute_process(COMMAND ${DPKG_DEB} --root-owner-group --build ${tree} ${deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
  message(STATUS "Static-Built-Using: ${field}")
endforeach()
