# What `cmake --install` puts under a prefix, and the packages CPack makes from the same rules:
# a Debian package of the native build, a ZIP of the Windows one. Every program installed into
# CMAKE_INSTALL_BINDIR and every man page in man/ goes into the package of its platform.
set(QM_MAINTAINER "The Quillmoot developers <quillmoot@example.org>")
set(QM_STAGE ${PROJECT_BINARY_DIR}/packaging)

# Sets the variable named by out to gzip-compressed copies of the given files, made at build
# time: Debian keeps man pages and changelogs compressed, without a time stamp (gzip -n).
function(qm_compressed out)
  find_program(QM_GZIP gzip REQUIRED)
  set(made)
  foreach(source IN LISTS ARGN)
    get_filename_component(name ${source} NAME)
    add_custom_command(OUTPUT ${QM_STAGE}/${name}.gz
      COMMAND sh -c "${QM_GZIP} -9nc \"$1\" >\"$2\"" gzip ${source} ${QM_STAGE}/${name}.gz
      DEPENDS ${source} VERBATIM)
    list(APPEND made ${QM_STAGE}/${name}.gz)
  endforeach()
  add_custom_target(qm_compressed_${out} ALL DEPENDS ${made})
  set(${out} ${made} PARENT_SCOPE)
endfunction()

# Writes Debian's copyright file: LICENSE in the machine-readable form Debian asks for.
function(qm_debian_copyright out)
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" holder "${licence}")
  set(holder "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "^.*\n(Permission )" "\\1" licence "${licence}")
  string(STRIP "${licence}" licence)
  string(REPLACE "\n\n" "\n.\n" licence "${licence}")
  string(REPLACE "\n" "\n " licence "${licence}")
  file(WRITE ${out}
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: quillmoot\n"
    "Comment: /usr/bin/quillmoot-chat links GNU readline (GPL-3+), so that binary is\n"
    " distributed under the terms of the GPL-3; the sources are under the licence below.\n\n"
    "Files: *\nCopyright: ${holder}\nLicense: Expat\n ${licence}\n")
endfunction()

install(TARGETS quillmoot RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(WIN32)
  # Windows users open these in Notepad: CR LF line ends.
  configure_file(packaging/README.txt.in ${QM_STAGE}/README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(LICENSE ${QM_STAGE}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${QM_STAGE}/README.txt ${QM_STAGE}/LICENSE.txt DESTINATION .)
else()
  file(GLOB QM_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.1)
  qm_compressed(man_pages ${QM_MAN_PAGES})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  configure_file(packaging/changelog.in ${QM_STAGE}/changelog @ONLY)
  qm_compressed(changelog ${QM_STAGE}/changelog)
  qm_debian_copyright(${QM_STAGE}/copyright)
  install(FILES README.md ${QM_STAGE}/copyright ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  configure_file(packaging/quillmoot.service.in ${QM_STAGE}/quillmoot.service @ONLY)
  install(FILES ${QM_STAGE}/quillmoot.service DESTINATION lib/systemd/system)
endif()

set(CPACK_PACKAGE_NAME quillmoot)
set(CPACK_PACKAGE_VENDOR "The Quillmoot developers")
set(CPACK_PACKAGE_CONTACT "${QM_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "chat relay server with one window")
set(CPACK_PACKAGE_DESCRIPTION "Quillmoot listens on TCP port 7777 on every local IPv4 address and passes\n\
every text one client sends, followed by a NUL byte, to every other connected\n\
client. It shows what it relays in a window drawn in the terminal; off a\n\
terminal, as a service, it writes the same log to standard output.\n\
.\n\
quillmoot-chat is its console client: one text per line, received texts\n\
shown safely, one per line, above the line being typed.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
else()
  set(CPACK_GENERATOR DEB)
endif()
include(CPack)
