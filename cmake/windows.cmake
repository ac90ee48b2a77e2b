# The libraries of the Windows build, in place of the find_package() calls of
# the Linux build. Header-only libraries come from the host's Debian packages
# through a folder of symlinks to just them: /usr/include itself never goes on
# the cross compiler's path. The tests run under Wine (scripts/wine-run).

set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(folder boost nlohmann)
  if(NOT EXISTS /usr/include/${folder})
    message(FATAL_ERROR "/usr/include/${folder} is missing: run scripts/setup")
  endif()
  file(CREATE_LINK /usr/include/${folder} ${host_headers}/${folder} SYMBOLIC)
endforeach()

add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)

add_library(corvanel_host_headers INTERFACE)
target_include_directories(corvanel_host_headers SYSTEM INTERFACE ${host_headers})

# Boost.Asio and Beast: the Winsock libraries. Boost 1.74's awaitable.hpp
# uses std::exchange without including <utility>.
add_library(Boost::boost INTERFACE IMPORTED)
target_link_libraries(Boost::boost INTERFACE corvanel_host_headers ws2_32 mswsock)
target_compile_options(Boost::boost INTERFACE "SHELL:-include utility")
# System error messages in UTF-8 rather than the ANSI code page.
target_compile_definitions(Boost::boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_SYSTEM_USE_UTF8)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_link_libraries(nlohmann_json::nlohmann_json INTERFACE corvanel_host_headers)

find_package(Threads REQUIRED)
find_library(CORVANEL_ZLIB NAMES libz.a REQUIRED)
add_library(ZLIB::ZLIB STATIC IMPORTED)
set_target_properties(ZLIB::ZLIB PROPERTIES
    IMPORTED_LOCATION ${CORVANEL_ZLIB}
    INTERFACE_INCLUDE_DIRECTORIES /usr/${CORVANEL_MINGW_TRIPLE}/include)

# GoogleTest from Debian's source package, built with the cross compiler; it
# defines GTest::gtest, GTest::gtest_main and GTest::gmock itself.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# The system services that core uses in place of OpenSSL and libcurl.
add_library(corvanel_system INTERFACE)
target_link_libraries(corvanel_system INTERFACE bcrypt winhttp shell32 ole32 Threads::Threads)

# The host's own build, whose sample cloud the Windows tests talk to.
set(CORVANEL_HOST_BUILD_DIR ${PROJECT_SOURCE_DIR}/build CACHE PATH "The Linux build of this tree")

# Under Wine the host's files are on drive Z:.
if(CMAKE_CROSSCOMPILING)
  set(CORVANEL_PROGRAM_SOURCE_DIR "Z:${PROJECT_SOURCE_DIR}")
  set(CORVANEL_PROGRAM_BUILD_DIR "Z:${CMAKE_BINARY_DIR}")
endif()

# ctest runs every test program under Wine, in a prefix inside this build.
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run;${CMAKE_BINARY_DIR})

# The prefix, the locale and a running wineserver before any test; the
# wineserver ended after the last.
add_test(NAME wine_prefix COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-prefix ${CMAKE_BINARY_DIR})
set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
add_test(NAME wine_stop
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-prefix ${CMAKE_BINARY_DIR} --stop)
set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine)
