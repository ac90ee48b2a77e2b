# The Windows packages: the program folder as a zip (cpack), and an installer
# of the same folder made by NSIS (the target "installer") that installs for
# the current user without administrator rights. The program carries the
# icon as its own resource, for its shortcut and its taskbar button, with its
# version and manifest (packaging/windows/corvanel.rc.in).

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME Corvanel-${PROJECT_VERSION}-windows-x64)
set(CORVANEL_ZIP ${CPACK_OUTPUT_FILE_PREFIX}/${CPACK_PACKAGE_FILE_NAME}.zip)

# The icon in Windows' own format, from PNG renderings of the drawing; the
# largest stays PNG inside it, the others become bitmaps.
find_program(ICOTOOL icotool REQUIRED)
set(icon ${staged_dir}/corvanel.ico)
set(icon_pngs "")
foreach(size 16 24 32 48 64)
  corvanel_icon_png(${size} png)
  list(APPEND icon_pngs ${png})
endforeach()
corvanel_icon_png(256 large_png)
add_custom_command(
  OUTPUT ${icon}
  COMMAND ${ICOTOOL} --create --output=${icon} ${icon_pngs} --raw=${large_png}
  DEPENDS ${icon_pngs} ${large_png}
  VERBATIM)
# Beside the icon, the program's version (from project()) and its manifest:
# per-monitor DPI awareness, the UTF-8 code page, long paths, the Windows
# versions it knows and the Common Controls 6 of its boxes.
set(product_name Corvanel)
set(file_description "Corvanel K 线看盘")
set(manifest ${staged_dir}/corvanel.manifest)
configure_file(${packaging_dir}/windows/corvanel.manifest.in ${manifest} @ONLY)
configure_file(${packaging_dir}/windows/corvanel.rc.in ${staged_dir}/corvanel.rc @ONLY)
enable_language(RC)
add_custom_target(corvanel_icon DEPENDS ${icon})
target_sources(corvanel PRIVATE ${staged_dir}/corvanel.rc)
set_source_files_properties(${staged_dir}/corvanel.rc TARGET_DIRECTORY corvanel
                            PROPERTIES OBJECT_DEPENDS "${icon};${manifest}")
add_dependencies(corvanel corvanel_icon)

# The installer, from the program folder as `cmake --install` lays it out.
find_program(MAKENSIS makensis REQUIRED)
set(nsis_script ${packaging_dir}/windows/corvanel.nsi)
set(program_folder ${staged_dir}/program)
set(CORVANEL_INSTALLER ${CPACK_OUTPUT_FILE_PREFIX}/Corvanel-${PROJECT_VERSION}-windows-x64-setup.exe)
add_custom_command(
  OUTPUT ${CORVANEL_INSTALLER}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${program_folder}
  COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${program_folder} --strip
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CPACK_OUTPUT_FILE_PREFIX}
  COMMAND ${CMAKE_COMMAND} -DPROGRAM_FOLDER=${program_folder} -DOUTPUT_DIR=${staged_dir}
          -P ${PROJECT_SOURCE_DIR}/cmake/nsis_file_lists.cmake
  COMMAND ${MAKENSIS} -V2 -INPUTCHARSET UTF8 -DVERSION=${PROJECT_VERSION}
          -DFILE_LISTS=${staged_dir} -DICON=${icon} -DOUTFILE=${CORVANEL_INSTALLER}
          ${nsis_script}
  DEPENDS corvanel kline_web ${nsis_script} ${icon} ${CORVANEL_WEB_FILES} ${CORVANEL_RELEASE_CONFIG}
          ${PROJECT_SOURCE_DIR}/cmake/nsis_file_lists.cmake
  VERBATIM)
add_custom_target(installer DEPENDS ${CORVANEL_INSTALLER})
