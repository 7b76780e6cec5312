# The body of both clang toolchain files for the Windows release builds:
# clang 14 and lld 14 (Debian's clang-14, lld-14) for the mingw-w64 target,
# on the mingw-w64 headers and import libraries and the C++ runtime of GCC
# 12's win32 thread model (libstdc++, libgcc: the runtime of the test
# builds' DLLs). GCC writes only DWARF; clang writes CodeView (-gcodeview)
# and lld the .pdb beside each binary with the debug-directory entry that
# names it (QuorSplitDebug.cmake), which Visual Studio and WinDbg read. The
# including file sets QUOR_MINGW_PROCESSOR (x86_64 or i686).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${QUOR_MINGW_PROCESSOR})

set(triplet ${QUOR_MINGW_PROCESSOR}-w64-mingw32)
set(gcc_root /usr/lib/gcc/${triplet}/12-win32)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET ${triplet})
set(CMAKE_CXX_COMPILER_TARGET ${triplet})
set(CMAKE_RC_COMPILER ${triplet}-windres)
set(CMAKE_DLLTOOL ${triplet}-dlltool)
set(CMAKE_OBJDUMP ${triplet}-objdump)
set(CMAKE_OBJCOPY ${triplet}-objcopy)
set(CMAKE_AR /usr/bin/llvm-ar-14)
set(CMAKE_RANLIB /usr/bin/llvm-ranlib-14)
set(CMAKE_SYSROOT /usr/${triplet})

# clang 14 does not find Debian's GCC folders for this target (named
# 12-posix and 12-win32): the win32 one is named here, for libstdc++'s
# headers and for crtbegin.o, libgcc and libstdc++ at link time (-B). The
# mingw-w64 root is the sysroot, so that no header of the Linux host's
# /usr/include is reached.
set(CMAKE_C_FLAGS_INIT "-gcodeview")
set(CMAKE_CXX_FLAGS_INIT "-gcodeview -isystem ${gcc_root}/include/c++ -isystem ${gcc_root}/include/c++/${triplet} -isystem ${gcc_root}/include/c++/backward")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wno-unused-command-line-argument -fuse-ld=lld -B${gcc_root} -L${gcc_root}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wno-unused-command-line-argument -fuse-ld=lld -B${gcc_root} -L${gcc_root}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wno-unused-command-line-argument -fuse-ld=lld -B${gcc_root} -L${gcc_root}")
set(QUOR_CODEVIEW ON)

set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
unset(triplet)
unset(gcc_root)
