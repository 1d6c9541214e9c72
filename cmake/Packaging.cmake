# The documents a Debian user expects, and a Debian package of the installed program:
# cpack -G DEB in a Release build directory.
include(GNUInstallDirs)

# Debian's own form of the licence, made from LICENSE: its permission text as the Expat licence.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(REGEX REPLACE "^.*\n\n(Permission)" "\\1" licence "${licence}")
string(STRIP "${licence}" licence)
string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REGEX REPLACE "\n" "\n " licence "${licence}")
file(WRITE ${PROJECT_BINARY_DIR}/doc/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: bellorin

Files: *
Copyright: 2026 The bellorin developers
License: Expat
 ${licence}
")
install(FILES ${PROJECT_BINARY_DIR}/doc/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The manual page and the changelog, compressed as Debian does: gzip -9n leaves out the name
# and time, so that every build gives the same bytes.
if(UNIX)
    find_program(GZIP gzip REQUIRED)
    set(compressed)
    foreach(document bellorin.1 changelog)
        set(copy ${PROJECT_BINARY_DIR}/doc/${document})
        add_custom_command(OUTPUT ${copy}.gz
            COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/src/resources/${document} ${copy}
            COMMAND ${GZIP} -9nf ${copy}
            DEPENDS ${PROJECT_SOURCE_DIR}/src/resources/${document}
            VERBATIM)
        list(APPEND compressed ${copy}.gz)
    endforeach()
    add_custom_target(bellorin_documents ALL DEPENDS ${compressed})
    install(FILES ${PROJECT_BINARY_DIR}/doc/bellorin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${PROJECT_BINARY_DIR}/doc/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME bellorin)
set(CPACK_PACKAGE_VENDOR "vostel")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware loader for the vostel game kit")
set(CPACK_PACKAGE_DESCRIPTION
"bellorin puts your own firmware on the vostel game kit. The kit's AVR chip
(Mega8, Mega16 or Mega32) carries a serial bootloader; bellorin talks to it
over a serial port or a USB serial adapter.

Choose the chip type and the port, load an Intel HEX file and press Program:
the chip is erased, the image is written page by page, and every word is read
back and compared.

Given a file on the command line, bellorin programs the kit without a window
or a display, with exit statuses a Makefile can act on.")
set(CPACK_PACKAGE_CONTACT "vostel game kit team <kit@vostel.invalid>")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window needs a platform plugin (xcb), which no library link names.
set(CPACK_DEBIAN_PACKAGE_DEPENDS qt6-qpa-plugins)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
include(CPack)
