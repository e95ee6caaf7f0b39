# A Debian package of everything that `cmake --install` installs:
#   cpack --config build/CPackConfig.cmake   (run in the folder to hold the .deb)
# Its dependencies are worked out from the installed binaries by
# dpkg-shlibdeps (package dpkg-dev).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME drellic)
set(CPACK_PACKAGE_VENDOR "drellic")
set(CPACK_PACKAGE_CONTACT "drellic developers <drellic@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "encrypt, decrypt or re-key a floppy or a hard-disk partition in place")
set(CPACK_PACKAGE_DESCRIPTION
    "drellic encrypts, decrypts or re-keys, in place, a floppy image or a hard-disk\n"
    "partition of a disk image, track by track (IDEA in 64-bit CFB, keys from a\n"
    "passphrase through MD5), beside an emulated resident driver, KESTOR.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The filter is of use only to nbdkit; the images are made with these.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nbdkit, dosfstools, mtools")
include(CPack)
