# Installing the library like one: the public header, both builds, quor-send,
# a CMake package (find_package(quor_smtp CONFIG) gives quor_smtp::quor_smtp
# and quor_smtp::quor_smtp_u) and a pkg-config file per build. On Windows the
# DLLs (and quor-send.exe) carry a version resource.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# A host of the 16-bit build compiles the header with QUOR_SMTP_WIDE=1.
target_compile_definitions(quor_smtp_u INTERFACE QUOR_SMTP_WIDE=1)

set(QUOR_DESCRIPTION_quor_smtp "Sends one e-mail through an SMTP server in one call (8-bit text)")
set(QUOR_DESCRIPTION_quor_smtp_u "Sends one e-mail through an SMTP server in one call (16-bit text)")
set(QUOR_DESCRIPTION_quor-send "Sends one e-mail through the quor_smtp library from the command line")

# ---------------------------------------------------------------------------
# Windows version resource: one resource script, with the strings of each
# binary in a header generated beside it.
if(WIN32)
    enable_language(RC)
    foreach(name quor_smtp quor_smtp_u quor-send)
        if(NOT TARGET ${name})
            continue()
        endif()
        get_target_property(type ${name} TYPE)
        set(QUOR_RC_NAME ${name})
        set(QUOR_RC_DESCRIPTION "${QUOR_DESCRIPTION_${name}}")
        if(type STREQUAL "EXECUTABLE")
            set(QUOR_RC_FILE_NAME "${name}.exe")
            set(QUOR_RC_FILE_TYPE "VFT_APP")
        else()
            set(QUOR_RC_FILE_NAME "${name}.dll")
            set(QUOR_RC_FILE_TYPE "VFT_DLL")
        endif()
        set(dir ${PROJECT_BINARY_DIR}/version/${name})
        configure_file(${PROJECT_SOURCE_DIR}/cmake/QuorVersionInfo.h.in ${dir}/QuorVersionInfo.h @ONLY)
        target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src/platform/win/quor_version.rc)
        target_include_directories(${name} PRIVATE ${dir})
    endforeach()
endif()

# ---------------------------------------------------------------------------
set(QUOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quor_smtp)

install(TARGETS quor_smtp quor_smtp_u
    EXPORT quor_smtpTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/quor_smtp.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET quor-send)
    install(TARGETS quor-send RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    if(NOT WIN32)
        install(FILES ${PROJECT_SOURCE_DIR}/tools/quor-send/quor-send.1
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
endif()
if(WIN32)
    # The import libraries for MSVC, made by dlltool beside the mingw ones.
    install(FILES $<TARGET_FILE_DIR:quor_smtp>/quor_smtp.lib $<TARGET_FILE_DIR:quor_smtp_u>/quor_smtp_u.lib
        DESTINATION ${CMAKE_INSTALL_LIBDIR})
    set(QUOR_DOC_DESTINATION .)
else()
    # Where Debian keeps a package's documentation, named after the package.
    set(QUOR_DOC_DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quor-smtp)
endif()
# README.md with docs/ beside it, so that its links hold in the package too;
# the licence, and the example hosts (C, Python, C#, VB.NET).
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
    DESTINATION ${QUOR_DOC_DESTINATION})
install(FILES
    ${PROJECT_SOURCE_DIR}/examples/send_mail.c
    ${PROJECT_SOURCE_DIR}/examples/send_mail.py
    ${PROJECT_SOURCE_DIR}/examples/SendMail.cs
    ${PROJECT_SOURCE_DIR}/examples/SendMail.vb
    DESTINATION ${QUOR_DOC_DESTINATION}/examples)
if(NOT WIN32)
    # Debian's copyright file (machine-readable format) for the package's
    # documentation folder, with the licence's text.
    file(READ ${PROJECT_SOURCE_DIR}/LICENSE QUOR_LICENSE_TEXT)
    string(REGEX REPLACE "^MIT License\n\n[^\n]*\n\n" "" QUOR_LICENSE_BODY "${QUOR_LICENSE_TEXT}")
    string(REGEX REPLACE "\n$" "" QUOR_LICENSE_BODY "${QUOR_LICENSE_BODY}")
    # Each line of the licence's text is indented; an empty one is " .".
    string(REGEX REPLACE "\n\n" "\n.\n" QUOR_LICENSE_BODY "${QUOR_LICENSE_BODY}")
    string(REGEX REPLACE "\n" "\n " QUOR_LICENSE_BODY "${QUOR_LICENSE_BODY}")
    file(WRITE ${PROJECT_BINARY_DIR}/package/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: quor_smtp

Files: *
Copyright: 2027 The quor_smtp developers
License: Expat

License: Expat
 ${QUOR_LICENSE_BODY}
")
    install(FILES ${PROJECT_BINARY_DIR}/package/copyright DESTINATION ${QUOR_DOC_DESTINATION})
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${QUOR_DOC_DESTINATION}
    FILES_MATCHING PATTERN "*.md")

install(EXPORT quor_smtpTargets
    NAMESPACE quor_smtp::
    DESTINATION ${QUOR_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quor_smtpConfig.cmake.in
    ${PROJECT_BINARY_DIR}/package/quor_smtpConfig.cmake
    INSTALL_DESTINATION ${QUOR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/quor_smtpConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/package/quor_smtpConfig.cmake
    ${PROJECT_BINARY_DIR}/package/quor_smtpConfigVersion.cmake
    DESTINATION ${QUOR_CMAKE_DIR})

# pkg-config: relocatable, the prefix found from the .pc file's own place.
set(QUOR_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH QUOR_PC_TO_PREFIX /${QUOR_PC_DIR} /)
string(REGEX REPLACE "/$" "" QUOR_PC_TO_PREFIX "${QUOR_PC_TO_PREFIX}")
foreach(name quor_smtp quor_smtp_u)
    set(QUOR_PC_NAME ${name})
    set(QUOR_PC_DESCRIPTION "${QUOR_DESCRIPTION_${name}}")
    if(name STREQUAL "quor_smtp_u")
        set(QUOR_PC_CFLAGS " -DQUOR_SMTP_WIDE=1")
    else()
        set(QUOR_PC_CFLAGS "")
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/cmake/quor_smtp.pc.in
        ${PROJECT_BINARY_DIR}/package/${name}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/package/${name}.pc DESTINATION ${QUOR_PC_DIR})
endforeach()

# The debug files of the stripped binaries (see QuorSplitDebug.cmake).
if(QUOR_SPLIT_DEBUG)
    foreach(name quor_smtp quor_smtp_u quor-send)
        if(TARGET ${name})
            quor_debug_file(${name} debug_file)
            install(FILES ${debug_file} DESTINATION debug COMPONENT debug)
        endif()
    endforeach()
endif()
