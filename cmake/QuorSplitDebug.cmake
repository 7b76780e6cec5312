# quor_split_debug(TARGET): with QUOR_SPLIT_DEBUG on, the built binary is
# stripped after linking and its debug info kept apart. Call it in the
# directory that creates the target.
#
# GCC builds (Linux, and the Windows test builds): the DWARF goes into
# FILE.debug beside the binary (objcopy --only-keep-debug), and the stripped
# binary names that file, with its CRC, in a .gnu_debuglink section, so a
# debugger that finds the file beside the binary (or is given it) still
# reads a crash.
#
# The clang toolchain of the Windows release builds (QUOR_CODEVIEW, from
# clang-mingw-w64.cmake): lld writes the CodeView symbols into NAME.pdb
# beside the binary, whose debug directory names it by its file name alone
# (the build folder is no part of the binary) with the PDB's GUID and age,
# as Visual Studio and WinDbg look it up; the DWARF that GCC's static
# runtime brings is stripped with the symbol table.
function(quor_split_debug target)
    if(NOT QUOR_SPLIT_DEBUG)
        return()
    endif()
    if(QUOR_CODEVIEW)
        target_link_options(${target} PRIVATE -Wl,--pdb= "-Wl,-Xlink=-pdbaltpath:%_PDB%")
        add_custom_command(TARGET ${target} POST_BUILD
            COMMAND ${CMAKE_OBJCOPY} --strip-all $<TARGET_FILE:${target}>
            VERBATIM)
        return()
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
        COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
                $<TARGET_FILE:${target}>
        VERBATIM)
endfunction()

# The file quor_split_debug keeps the debug info of TARGET in, into OUT.
function(quor_debug_file target out)
    if(QUOR_CODEVIEW)
        set(${out} $<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.pdb PARENT_SCOPE)
    else()
        set(${out} $<TARGET_FILE:${target}>.debug PARENT_SCOPE)
    endif()
endfunction()
