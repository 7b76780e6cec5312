# Cross-compiling the 64-bit (x86_64) Windows DLLs; tests run under 64-bit
# Wine (see wine-run).
set(QUOR_MINGW_PROCESSOR x86_64)
set(QUOR_WINE_RUNNER wine-run)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
