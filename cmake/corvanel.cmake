# Every folder of src/ is one library of the files in it; a file named
# *_test.cpp beside a module is that module's test program, run by ctest.
# A file whose name ends in _win32.cpp or _win32_test.cpp is built only for
# Windows, one ending in _posix.cpp or _posix_test.cpp only for the others.

# corvanel_for_this_platform(OUT FILES...): FILES without the other platform's.
function(corvanel_for_this_platform out)
  if(WIN32)
    set(other "_posix(_test)?\\.cpp$")
  else()
    set(other "_win32(_test)?\\.cpp$")
  endif()
  set(kept ${ARGN})
  list(FILTER kept EXCLUDE REGEX ${other})
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# corvanel_area(NAME FOLDERS... DEPS ...)
function(corvanel_area name)
  cmake_parse_arguments(AREA "" "" "FOLDERS;DEPS" ${ARGN})
  set(sources "")
  set(tests "")
  foreach(folder IN LISTS AREA_FOLDERS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
    corvanel_for_this_platform(found ${found})
    foreach(file IN LISTS found)
      if(file MATCHES "_test\\.cpp$")
        list(APPEND tests ${file})
      else()
        list(APPEND sources ${file})
      endif()
    endforeach()
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${AREA_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${AREA_DEPS})
  endif()
  foreach(test IN LISTS tests)
    corvanel_test(${test} ${name})
  endforeach()
endfunction()

# corvanel_test(SOURCE LIBRARIES...): a GoogleTest program registered with ctest.
function(corvanel_test source)
  get_filename_component(test_name ${source} NAME_WE)
  add_executable(${test_name} ${source})
  set_target_properties(${test_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CORVANEL_TEST_BIN_DIR})
  target_link_libraries(${test_name} PRIVATE ${ARGN} corvanel_testing GTest::gmock GTest::gtest_main)
  target_compile_definitions(${test_name} PRIVATE
      CORVANEL_SOURCE_DIR="${CORVANEL_PROGRAM_SOURCE_DIR}"
      CORVANEL_BUILD_DIR="${CORVANEL_PROGRAM_BUILD_DIR}")
  add_test(NAME ${test_name} COMMAND ${test_name})
  set_tests_properties(${test_name} PROPERTIES LABELS unit TIMEOUT 300)
  if(WIN32)
    # Under Wine, in the prefix that the wine_prefix test prepares.
    set_tests_properties(${test_name} PROPERTIES FIXTURES_REQUIRED wine)
  endif()
endfunction()
