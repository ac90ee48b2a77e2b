# Cross build for Windows x64 with Debian's MinGW-w64:
#   cmake -S . -B build-windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The compilers of the posix thread model: the win32 model has no std::thread
# in GCC 12.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CORVANEL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CORVANEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CORVANEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${CORVANEL_MINGW_TRIPLE}-windres)

# Libraries and headers of the target only; the build's own tools from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${CORVANEL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Linked statically, so that no runtime DLL ships beside the program: without
# them a dynamically linked program ends at once with status 53.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
