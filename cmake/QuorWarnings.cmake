# Warnings, as errors, for the project's own targets (gcc, clang and mingw).
function(quor_set_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
        -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wnull-dereference
        -Wformat=2 -Wimplicit-fallthrough)
    if(QUOR_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# Test code: the same warnings less the strict conversion ones.
function(quor_set_test_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wnon-virtual-dtor)
    if(QUOR_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
