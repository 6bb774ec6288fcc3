# What `cmake --install` puts under a prefix: every program installed into CMAKE_INSTALL_BINDIR
# and, on Linux, every man page in man/, the README and the systemd unit. The Debian package is
# made from these rules by debhelper (debian/, through the package-deb preset's tests); CPack
# makes the Windows ZIP.
set(QM_STAGE ${PROJECT_BINARY_DIR}/packaging)

install(TARGETS quillmoot RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(WIN32)
  # Windows users open these in Notepad: CR LF line ends.
  configure_file(packaging/README.txt.in ${QM_STAGE}/README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(LICENSE ${QM_STAGE}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${QM_STAGE}/README.txt ${QM_STAGE}/LICENSE.txt DESTINATION .)

  set(CPACK_PACKAGE_NAME quillmoot)
  set(CPACK_PACKAGE_VENDOR "The Quillmoot developers")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "chat relay server with one window")
  set(CPACK_STRIP_FILES ON)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  include(CPack)
else()
  file(GLOB QM_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.1)
  install(FILES ${QM_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The README's pages and pictures, where its links lead.
  file(GLOB QM_DOC_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.png)
  install(FILES ${QM_DOC_PAGES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
  configure_file(packaging/quillmoot.service.in ${QM_STAGE}/quillmoot.service @ONLY)
  install(FILES ${QM_STAGE}/quillmoot.service DESTINATION ${QM_SYSTEMD_UNITDIR})
endif()

