# Packages made by CPack from the install rules (scripts/package.sh builds the
# release presets and runs it):
#   Windows: quor_smtp-<version>-win64.zip or -win32.zip
#   Linux:   quor_smtp-<version>-linux-<processor>.tar.gz and a .deb
# Every package holds the stripped binaries; the archives hold their debug
# files in debug/ as well, the .deb does not (see QuorCPackOptions.cmake.in).
set(CPACK_PACKAGE_NAME quor_smtp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR quor_smtp)
set(CPACK_PACKAGE_CONTACT "quor_smtp maintainers <quor_smtp@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Sends one e-mail through an SMTP server in one call")
set(CPACK_PACKAGE_DESCRIPTION
    "quor_smtp sends one e-mail message (with an optional file attachment and query results) through an SMTP server in a single call, QuorSendMail, and writes every failure to the system's event log under the source QUOR_SMTP. Two builds of one library: quor_smtp (8-bit text) and quor_smtp_u (16-bit text), with the command-line host quor-send.")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES OFF)  # stripped at build time, with the debug files kept

if(WIN32)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(CPACK_SYSTEM_NAME win64)
    else()
        set(CPACK_SYSTEM_NAME win32)
    endif()
    set(CPACK_GENERATOR ZIP)
    # Signs the staged DLLs and quor-send.exe when QUOR_SIGN_PFX is set.
    set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/QuorSign.cmake)
else()
    set(CPACK_SYSTEM_NAME linux-${CMAKE_SYSTEM_PROCESSOR})
    set(CPACK_GENERATOR "TGZ;DEB")
    # A Debian package name has no '_'; the file keeps the project's name.
    set(CPACK_DEBIAN_PACKAGE_NAME quor-smtp)
    find_program(QUOR_DPKG dpkg)
    if(QUOR_DPKG)
        execute_process(COMMAND ${QUOR_DPKG} --print-architecture
            OUTPUT_VARIABLE QUOR_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QUOR_DEB_ARCH})
        set(CPACK_DEBIAN_FILE_NAME quor_smtp_${PROJECT_VERSION}_${QUOR_DEB_ARCH}.deb)
    endif()
    set(CPACK_DEBIAN_PACKAGE_SECTION libs)
    # Depends from dpkg-shlibdeps over the shipped binaries.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})

configure_file(${PROJECT_SOURCE_DIR}/cmake/QuorCPackOptions.cmake.in
    ${PROJECT_BINARY_DIR}/QuorCPackOptions.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/QuorCPackOptions.cmake)
include(CPack)
