# Installing and packaging. `cmake --install` puts the program in bin/, the setup helper in sbin/,
# the documentation and the commented example configuration in share/doc/palisor/ and the
# systemd unit in lib/systemd/system/; the unit and the helper name the program by its installed
# path, so they are written at install time, under the prefix of that install. CPack builds the
# Debian package from the same rules, with prefix /usr, plus /etc/palisor/palisor.conf (a
# conffile) and the maintainer scripts of packaging/debian/:
#   cmake --build --preset release && cpack --config build/release/CPackConfig.cmake
include(GNUInstallDirs)

set(PALISOR_PACKAGE_MAINTAINER "Palisor maintainers <palisor@localhost>"
    CACHE STRING "The Maintainer field of the Debian package")

set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(templated ${PROJECT_BINARY_DIR}/install)
set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/palisor)

install(TARGETS palisor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Written when the install runs, so that ${CMAKE_INSTALL_PREFIX} is the prefix of this install
# (cpack installs with /usr, `cmake --install --prefix` with its own).
install(CODE "
  set(PALISOR_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(PALISOR_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${docdir}\")
  configure_file(\"${packaging}/palisor.service.in\" \"${templated}/palisor.service\" @ONLY)
  configure_file(\"${packaging}/palisor-setup.in\" \"${templated}/palisor-setup\" @ONLY)
")
install(PROGRAMS ${templated}/palisor-setup DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${templated}/palisor.service DESTINATION lib/systemd/system)
install(FILES ${packaging}/palisor.conf DESTINATION ${docdir} RENAME palisor.conf.example)
install(FILES ${PROJECT_SOURCE_DIR}/docs/nginx.conf.example ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${docdir})

# The package's own configuration file: never part of a plain `cmake --install`.
install(FILES ${packaging}/palisor.conf
  DESTINATION /etc/palisor
  PERMISSIONS OWNER_READ OWNER_WRITE
  COMPONENT packaged-config
  EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME palisor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${PROJECT_BINARY_DIR};palisor;ALL;/"
  "${PROJECT_BINARY_DIR};palisor;packaged-config;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "web dashboard for one CrowdSec security engine")
# The synopsis above comes first; CPack indents these lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Palisor shows and manages what a CrowdSec engine knows: decisions, alerts,
bouncers, machines, hub items and metrics, with live counters on a
dashboard. It talks to the engine through its Local API and its cscli tool,
keeps no database, and runs as a hardened systemd service.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PALISOR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from dpkg-shlibdeps; adduser is for the maintainer script.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "crowdsec")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${packaging}/debian/conffiles
  ${packaging}/debian/postinst
  ${packaging}/debian/prerm
  ${packaging}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
