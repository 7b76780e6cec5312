# The body of both mingw-w64 toolchain files: cross-compiling the Windows
# DLLs with Debian's mingw-w64: the posix thread model for the tests and
# hosts, the win32 model's driver for the DLLs' own code (CMakeLists.txt).
# The including file sets
# QUOR_MINGW_PROCESSOR (x86_64 or i686), which names the compilers and their
# root, and QUOR_WINE_RUNNER, the script in this folder that runs a test
# program under Wine of that width.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${QUOR_MINGW_PROCESSOR})

set(triplet ${QUOR_MINGW_PROCESSOR}-w64-mingw32)
set(CMAKE_C_COMPILER ${triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${triplet}-windres)
set(QUOR_MINGW_WIN32_THREADS_CXX ${triplet}-g++-win32)

set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
unset(triplet)

# ctest runs the Windows test programs under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/${QUOR_WINE_RUNNER})
