# Installation in the freedesktop places and the Debian package (`make package`).
include(GNUInstallDirs)

# parlen-trigger: what desktop shortcuts run to press and release the trigger keys.
install(TARGETS parlen parlen-trigger RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES "${PROJECT_SOURCE_DIR}/resources/linux/parlen.desktop" DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES "${PROJECT_SOURCE_DIR}/resources/icons/parlen.svg" DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES "${PROJECT_SOURCE_DIR}/resources/linux/parlen.metainfo.xml" DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Debian's policy wants every package to carry its copyright and its
# changelog (gzip -9n: no name or time in the header, so the package builds
# the same every time).
set(PARLEN_DEB_RELEASE 1)
set(PARLEN_DEB_VERSION "${PROJECT_VERSION}-${PARLEN_DEB_RELEASE}")
configure_file("${PROJECT_SOURCE_DIR}/resources/linux/debian/changelog.in" "${PROJECT_BINARY_DIR}/debian/changelog.Debian" @ONLY)
add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz"
  COMMAND gzip -9nkf "${PROJECT_BINARY_DIR}/debian/changelog.Debian"
  DEPENDS "${PROJECT_BINARY_DIR}/debian/changelog.Debian" VERBATIM)
add_custom_target(parlen_debian_changelog ALL DEPENDS "${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz")
install(FILES "${PROJECT_SOURCE_DIR}/resources/linux/debian/copyright" "${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/parlen)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME parlen)
set(CPACK_PACKAGE_VENDOR "Parlen")
set(CPACK_PACKAGE_CONTACT "Parlen developers <maintainers@parlen.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Dictation into any application")
set(CPACK_PACKAGE_DESCRIPTION "Hold a trigger key, speak, and release: the speech is transcribed (by a cloud
service or on this computer), cleaned up, optionally rewritten by a language model, and pasted into the
application in use.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A packaging revision: the package's changelog is Debian's own, not the program's.
set(CPACK_DEBIAN_PACKAGE_RELEASE ${PARLEN_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the binary links come from dpkg-shlibdeps. Qt loads its
# platform (xcb), TLS, SVG and multimedia plugins at run time; they ship in
# the library packages that shlibdeps finds.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Passwords are kept by a Secret Service; accessibility reads the caret and
# the browser's address; the portal is asked for shortcuts under Wayland.
# Without XWayland the windows need Qt's Wayland platform plugin.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager | keepassxc, at-spi2-core, xdg-desktop-portal, qt6-wayland")
# A Debian package installs under /usr, whatever prefix this build folder was
# configured with for `ninja install` (an older folder may still say /usr/local).
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
