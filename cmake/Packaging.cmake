# Installation of the desktop program (with its menu entry and icon), the command line, their
# manual pages and the package's documentation, and a Debian package of them through CPack.
# The package is meant to be made from the packaged build (scripts/package does all of it and
# runs lintian on the result):
#   cmake --preset packaged && cmake --build --preset packaged
#   cpack --config build/packaged/CPackConfig.cmake -B build/packaged/package
include(GNUInstallDirs)

install(TARGETS lumitra lumitra-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT application)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lumitra.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT application)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lumitra.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT application)

# Manual pages (the version filled in) and the changelog, compressed as Debian wants them:
# gzip -9 without the name and time stamp, so the same sources give the same bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(_lumitra_doc_dir ${CMAKE_BINARY_DIR}/packaging)
set(_lumitra_compressed)
foreach(_page lumitra.1 lumitra-cli.1)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/${_page} ${_lumitra_doc_dir}/${_page} @ONLY)
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog ${_lumitra_doc_dir}/changelog COPYONLY)
foreach(_file lumitra.1 lumitra-cli.1 changelog)
  add_custom_command(
    OUTPUT ${_lumitra_doc_dir}/${_file}.gz
    COMMAND ${GZIP_PROGRAM} -9n -c ${_lumitra_doc_dir}/${_file} > ${_lumitra_doc_dir}/${_file}.gz
    DEPENDS ${_lumitra_doc_dir}/${_file}
    VERBATIM)
  list(APPEND _lumitra_compressed ${_lumitra_doc_dir}/${_file}.gz)
endforeach()
add_custom_target(lumitra_package_docs ALL DEPENDS ${_lumitra_compressed})
install(FILES ${_lumitra_doc_dir}/lumitra.1.gz ${_lumitra_doc_dir}/lumitra-cli.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT application)
install(FILES ${_lumitra_doc_dir}/changelog.gz ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT application)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "lumitra")
set(CPACK_PACKAGE_VENDOR "Lumitra")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Establish and check the provenance of your own images and videos")
# The extended description: one paragraph a line; CPack indents it and marks the empty lines.
set(CPACK_PACKAGE_DESCRIPTION [=[
Lumitra makes a Twin of each image or video you protect: an image copy
carrying an invisible watermark (a byte copy of a video), described by a
manifest signed with your own Ed25519 key and registered with the Lumitra
cloud service, whose signed receipt is checked against a key fixed in the
build. A local SQLite registry keeps the registrations. Any file can later be
verified against your Twins (exact bytes, watermark identity, whole-image and
regional similarity, pixel integrity, sampled video frames), and the evidence
exported as a ZIP archive that anyone can check with Python.

The package holds the desktop window (lumitra) and the command line for
scripts and machines without a display (lumitra-cli), on the same data
directory.

Lumitra does not stop anyone from copying your files, and a resemblance or an
ID marker alone proves neither source nor misuse. It needs an account with
the Lumitra cloud service to protect and verify. Your source files are only
read, never changed, and your signing key never leaves the machine.]=])
set(CPACK_PACKAGE_CONTACT "Lumitra maintainers <maintainers@lumitra.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "graphics")
# The shared libraries the programs link decide the dependencies (dpkg-shlibdeps); Qt finds
# its platform plugin at run time, so that package is named as well.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_STRIP_FILES ON)
include(CPack)
