# quor_split_debug(TARGET): with QUOR_SPLIT_DEBUG on, the built binary is
# stripped after linking and its debug info kept in FILE.debug beside it
# (objcopy --only-keep-debug). The stripped binary names that file, with its
# CRC, in a .gnu_debuglink section, so a debugger that finds the file beside
# the binary (or is given it) still reads a crash. Call it in the directory
# that creates the target.
function(quor_split_debug target)
    if(NOT QUOR_SPLIT_DEBUG)
        return()
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
        COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
                $<TARGET_FILE:${target}>
        VERBATIM)
endfunction()
