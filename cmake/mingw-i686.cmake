# Cross-compiling the 32-bit Windows DLL with MinGW-w64 (i686-w64-mingw32).
#
# The posix-thread flavour of the compilers gives std::thread and friends; its
# winpthread runtime is linked statically into the DLL (cmake/Win32Dll.cmake), so
# nothing beyond Windows' own libraries has to travel with it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(MINGW_TRIPLE i686-w64-mingw32)

find_program(MINGW_CC NAMES ${MINGW_TRIPLE}-gcc-posix ${MINGW_TRIPLE}-gcc REQUIRED)
find_program(MINGW_CXX NAMES ${MINGW_TRIPLE}-g++-posix ${MINGW_TRIPLE}-g++ REQUIRED)
find_program(MINGW_RC NAMES ${MINGW_TRIPLE}-windres REQUIRED)

set(CMAKE_C_COMPILER ${MINGW_CC})
set(CMAKE_CXX_COMPILER ${MINGW_CXX})
set(CMAKE_RC_COMPILER ${MINGW_RC})

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Formatted output ("%3.1f", "%4d", the texts of NaN and infinities) from MinGW's own
# C99-conforming printf family rather than msvcrt's, whose results differ from glibc's.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)
