# Installation of the desktop program (with its menu entry and icon) and a Debian package of it
# through CPack. The package is meant to be made from the packaged build:
#   cmake --preset packaged && cmake --build --preset packaged --target lumitra
#   cpack --config build/packaged/CPackConfig.cmake -B build/packaged/package
include(GNUInstallDirs)

install(TARGETS lumitra RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT application)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lumitra.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT application)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lumitra.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT application)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "lumitra")
set(CPACK_PACKAGE_VENDOR "Lumitra")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Establish and check the provenance of your own images and videos")
set(CPACK_PACKAGE_CONTACT "Lumitra maintainers <maintainers@lumitra.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "graphics")
# The shared libraries the program links decide the dependencies (dpkg-shlibdeps); Qt finds
# its platform plugin at run time, so that package is named as well.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_STRIP_FILES ON)
include(CPack)
