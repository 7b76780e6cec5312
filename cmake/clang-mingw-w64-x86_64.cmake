# The x64 Windows release build with clang and lld (see clang-mingw-w64.cmake).
set(QUOR_MINGW_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/clang-mingw-w64.cmake)
