# Authenticode signing of the Windows binaries with osslsigncode (SHA-256),
# run as a script:
#   - by CPack (CPACK_PRE_BUILD_SCRIPTS, QuorPackage.cmake) on the zip's staged
#     bin/*.dll and bin/*.exe, before they are zipped, when the environment
#     names a certificate: QUOR_SIGN_PFX (a PKCS#12 file with the key and the
#     certificate chain) and QUOR_SIGN_PASSWORD (its password); a timestamp
#     server only when QUOR_SIGN_TIMESTAMP names one (an RFC 3161 URL).
#     Without QUOR_SIGN_PFX nothing is signed.
#   - directly: cmake -DQUOR_SIGN_FILES="A.dll;B.exe" -P QuorSign.cmake (the
#     same variables from the environment).
# The password reaches osslsigncode in a file only the user can read, not
# on its command line.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED ENV{QUOR_SIGN_PFX} OR "$ENV{QUOR_SIGN_PFX}" STREQUAL "")
    return()
endif()
set(pfx "$ENV{QUOR_SIGN_PFX}")
if(NOT EXISTS "${pfx}")
    message(FATAL_ERROR "QUOR_SIGN_PFX: no file ${pfx}")
endif()
find_program(QUOR_OSSLSIGNCODE osslsigncode)
if(NOT QUOR_OSSLSIGNCODE)
    message(FATAL_ERROR "signing needs osslsigncode (Debian package osslsigncode)")
endif()

if(DEFINED QUOR_SIGN_FILES)
    set(files ${QUOR_SIGN_FILES})
    list(GET files 0 first)
    get_filename_component(work "${first}" DIRECTORY)
else()
    file(GLOB files "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/bin/*.dll"
                    "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/bin/*.exe")
    # Outside the staged tree, which is zipped next.
    set(work "${CPACK_PACKAGE_DIRECTORY}")
    if(NOT files)
        message(FATAL_ERROR "no binaries to sign in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/bin")
    endif()
endif()

string(RANDOM LENGTH 12 tag)
set(password_file "${work}/.sign-${tag}")
file(WRITE "${password_file}" "$ENV{QUOR_SIGN_PASSWORD}")
file(CHMOD "${password_file}" PERMISSIONS OWNER_READ OWNER_WRITE)
set(timestamp)
if(DEFINED ENV{QUOR_SIGN_TIMESTAMP} AND NOT "$ENV{QUOR_SIGN_TIMESTAMP}" STREQUAL "")
    set(timestamp -ts "$ENV{QUOR_SIGN_TIMESTAMP}")
endif()

set(failed)
foreach(file IN LISTS files)
    get_filename_component(name "${file}" NAME)
    file(REMOVE "${file}.signed")
    execute_process(
        COMMAND ${QUOR_OSSLSIGNCODE} sign -pkcs12 "${pfx}" -readpass "${password_file}"
                -h sha256 -n quor_smtp ${timestamp} -in "${file}" -out "${file}.signed"
        RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT status EQUAL 0)
        set(failed "${name}: ${out}")
        file(REMOVE "${file}.signed")
        break()
    endif()
    file(RENAME "${file}.signed" "${file}")
    message(STATUS "signed ${name}")
endforeach()
file(REMOVE "${password_file}")
if(failed)
    message(FATAL_ERROR "signing failed: ${failed}")
endif()
