# A Debian package of the installed program: cpack -G DEB in the build directory.
set(CPACK_PACKAGE_NAME bellorin)
set(CPACK_PACKAGE_VENDOR "vostel")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware loader for the vostel game kit's serial bootloader")
set(CPACK_PACKAGE_CONTACT "vostel game kit team <kit@vostel.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
include(CPack)
