# The Debian package: /usr/lib/corvanel/ is the program folder, /usr/bin/corvanel
# a link to the program (which finds its folder through /proc/self/exe), and
# the desktop entry, icons, AppStream metadata, manual page and documents lie
# where the desktop and Debian policy look for them.

set(linux_dir ${packaging_dir}/linux)

# The release records must have an entry for the version being built.
function(corvanel_require_release_entry file entry)
  file(READ ${linux_dir}/${file} text)
  string(FIND "${text}" "${entry}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "packaging/linux/${file} has no entry for version ${PROJECT_VERSION}")
  endif()
endfunction()
corvanel_require_release_entry(changelog "corvanel (${PROJECT_VERSION})")
corvanel_require_release_entry(${app_id}.metainfo.xml "<release version=\"${PROJECT_VERSION}\"")

file(MAKE_DIRECTORY ${staged_dir})
file(CREATE_LINK ../${program_dir}/corvanel ${staged_dir}/corvanel SYMBOLIC)
install(FILES ${staged_dir}/corvanel DESTINATION bin)

install(FILES ${linux_dir}/${app_id}.desktop DESTINATION share/applications)
install(FILES ${linux_dir}/${app_id}.metainfo.xml DESTINATION share/metainfo)

# The icon: the drawing itself, and PNG renderings of it for the sizes that
# desktops ask for.
install(FILES ${icon_source} DESTINATION share/icons/hicolor/scalable/apps RENAME ${app_id}.svg)
set(staged_files "")
foreach(size 16 24 32 48 64 128 256)
  corvanel_icon_png(${size} png)
  install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
  list(APPEND staged_files ${png})
endforeach()

# Debian compresses the changelog and the manual page without a time stamp.
find_program(GZIP gzip REQUIRED)
configure_file(${linux_dir}/changelog ${staged_dir}/changelog @ONLY)
configure_file(${linux_dir}/copyright ${staged_dir}/copyright @ONLY)
configure_file(${linux_dir}/corvanel.1 ${staged_dir}/corvanel.1 @ONLY)
foreach(document changelog corvanel.1)
  add_custom_command(
    OUTPUT ${staged_dir}/${document}.gz
    COMMAND ${GZIP} -9 --no-name --force --keep ${staged_dir}/${document}
    DEPENDS ${staged_dir}/${document}
    VERBATIM)
  list(APPEND staged_files ${staged_dir}/${document}.gz)
endforeach()
install(FILES ${staged_dir}/copyright ${staged_dir}/changelog.gz DESTINATION share/doc/corvanel)
install(FILES ${staged_dir}/corvanel.1.gz DESTINATION share/man/man1)

add_custom_target(corvanel_package_files ALL DEPENDS ${staged_files})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE deb_architecture
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_architecture})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CORVANEL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from the program and its modules (see the file named
# here); the text is Chinese, so a CJK font is wanted, and the desktop's
# keyring keeps the DeepSeek key.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/packaging_debian_depends.cmake)
set(CPACK_CORVANEL_STAGED_DIR ${staged_dir})
list(TRANSFORM program_targets REPLACE ".+" "$<TARGET_FILE:\\0>" OUTPUT_VARIABLE elf_files)
file(GENERATE OUTPUT ${staged_dir}/elf_files.cmake
     CONTENT "set(elf_files \"${elf_files}\")\n")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk | fonts-wqy-microhei, gnome-keyring")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGE_DESCRIPTION "Corvanel shows candlestick (K-line) charts of the stocks, ETFs, funds and
indices listed on the Shanghai, Shenzhen and Beijing exchanges. Beside the
chart it tells how old and how large the current short and medium trend is
compared with the completed trends of securities of similar volatility, and
draws a next-day ATR channel.
.
Market data comes from a cloud API; every good answer is kept on the computer
and shown, marked as old data, when the cloud cannot be reached.")

# Where the package appears, for the tests.
set(CORVANEL_DEB_FILE
    ${CPACK_OUTPUT_FILE_PREFIX}/corvanel_${PROJECT_VERSION}_${deb_architecture}.deb)
