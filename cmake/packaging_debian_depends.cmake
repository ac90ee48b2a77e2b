# Read by cpack before it makes the Debian package: the package's Depends, as
# dpkg-shlibdeps finds them for the program and its modules.
#
# CPack can run dpkg-shlibdeps itself, but then it also adds ldconfig calls to
# the maintainer scripts for any shared object under /usr/lib; the program's
# modules are private to /usr/lib/corvanel and need none.
if(CPACK_GENERATOR STREQUAL "DEB")
  include(${CPACK_CORVANEL_STAGED_DIR}/elf_files.cmake)
  set(work ${CPACK_CORVANEL_STAGED_DIR}/shlibdeps)
  file(REMOVE_RECURSE ${work})
  file(WRITE ${work}/debian/control "Source: corvanel\n")
  execute_process(
    COMMAND dpkg-shlibdeps -O ${elf_files}
    WORKING_DIRECTORY ${work}
    OUTPUT_VARIABLE found
    ERROR_VARIABLE warnings
    OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "^shlibs:Depends=" "" CPACK_DEBIAN_PACKAGE_DEPENDS "${found}")
endif()
