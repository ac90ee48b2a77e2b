# The packaged layout and the packages (`make package`).
#
# The program folder holds the program with its resource folder "resources"
# beside it: kline_web/ and release_config.json. That folder is what tells the
# program it runs packaged (shell/resources.h). On Windows the program folder
# is the install prefix itself; on Linux it is lib/corvanel, with a link to the
# program in bin/ and the desktop entry, icons, metadata and documents in
# share/, as Debian lays packages out.
#
# No trend reference is shipped: the one in the build's trend_data/ is made from the
# sample cloud's invented data. Without one, trend life comes from the cloud.

set(CORVANEL_RELEASE_CONFIG ${PROJECT_SOURCE_DIR}/release_config.json CACHE FILEPATH
    "The release configuration that the packages carry as resources/release_config.json")
set(CORVANEL_PACKAGE_MAINTAINER "VexorAI <support@vexor.ai>" CACHE STRING
    "Maintainer of the Debian package, name and address")

set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(staged_dir ${CMAKE_BINARY_DIR}/packaging)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)

set(app_id ai.vexor.Corvanel)
set(icon_source ${packaging_dir}/corvanel.svg)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)

# corvanel_icon_png(SIZE OUT): renders the icon as a SIZE x SIZE PNG at build
# time; OUT names the file.
function(corvanel_icon_png size out)
  set(png ${staged_dir}/icons/${size}x${size}/${app_id}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${staged_dir}/icons/${size}x${size}
    COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --output ${png} ${icon_source}
    DEPENDS ${icon_source}
    VERBATIM)
  set(${out} ${png} PARENT_SCOPE)
endfunction()

if(WIN32)
  set(program_dir .)
else()
  set(program_dir lib/corvanel)
endif()

# The program folder.
set(program_targets corvanel)
foreach(module corvanel-window corvanel-secret-service)
  if(TARGET ${module})
    list(APPEND program_targets ${module})
  endif()
endforeach()
install(TARGETS ${program_targets} RUNTIME DESTINATION ${program_dir}
        LIBRARY DESTINATION ${program_dir})
install(FILES ${CORVANEL_WEB_FILES} DESTINATION ${program_dir}/resources/kline_web)
install(FILES ${CORVANEL_RELEASE_CONFIG} DESTINATION ${program_dir}/resources
        RENAME release_config.json)

set(CPACK_PACKAGE_NAME corvanel)
set(CPACK_PACKAGE_VENDOR VexorAI)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "K-line charts of Shanghai, Shenzhen and Beijing securities")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/packaging_windows.cmake)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/packaging_debian.cmake)
endif()

include(CPack)
