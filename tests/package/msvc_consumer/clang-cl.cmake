# clang-cl 14 and lld-link 14 (Debian's clang-14 and lld-14) for the MSVC
# ABI, x86 or x64 by QUOR_MSVC_TARGET (i686-pc-windows-msvc or
# x86_64-pc-windows-msvc). There is no Windows SDK: CMake's checks build a
# static library, which needs no linking.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER clang-cl-14)
set(CMAKE_C_COMPILER_TARGET ${QUOR_MSVC_TARGET})
set(CMAKE_LINKER lld-link-14)
set(CMAKE_AR llvm-lib-14)
set(CMAKE_RC_COMPILER llvm-rc-14)
set(CMAKE_MT llvm-mt-14)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUOR_MSVC_TARGET)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE NEVER)
