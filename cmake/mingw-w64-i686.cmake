# Cross-compiling the 32-bit (x86) Windows DLLs; tests run under 32-bit Wine
# (see wine32-run).
set(QUOR_MINGW_PROCESSOR i686)
set(QUOR_WINE_RUNNER wine32-run)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
