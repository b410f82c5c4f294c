# Installing and packaging. `cmake --install` puts the program in bin/, the setup helper in sbin/,
# the root helper of the owner's cscli commands in lib/palisor/, the documentation, the commented
# example configuration and the logrotate example in share/doc/palisor/, the manual in
# share/man/man8/ and the systemd units in lib/systemd/system/; the units and the setup helper
# name the programs by their installed paths, so they are written at install time, under the
# prefix of that install. CPack builds the Debian package from the same rules with prefix /usr,
# plus what only the package installs: /etc/palisor/palisor.conf and /etc/logrotate.d/palisor
# (conffiles), the units in /lib/systemd/system, and the maintainer scripts of packaging/debian/:
#   cmake --build --preset release && cpack --config build/release/CPackConfig.cmake
include(GNUInstallDirs)

set(PALISOR_DEB_MAINTAINER "Palisor maintainers <maintainers@palisor.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")
# The Debian revision of the package: 0.1.0-1 is the first package of release 0.1.0.
set(PALISOR_PACKAGE_REVISION 1 CACHE STRING "The Debian revision of the package")

set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(templated ${PROJECT_BINARY_DIR}/install)
set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/palisor)
set(helperdir lib/palisor)
set(package_version ${PROJECT_VERSION}-${PALISOR_PACKAGE_REVISION})

# The changelog's newest entry must be the version this build packages.
file(STRINGS ${packaging}/debian/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^palisor \\(${package_version}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog begins with \"${changelog_top}\", not palisor (${package_version})")
endif()

install(TARGETS palisor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS palisor-cscli RUNTIME DESTINATION ${helperdir})

# Written when the install runs, so that ${CMAKE_INSTALL_PREFIX} is the prefix of this install
# (cpack installs with /usr, `cmake --install --prefix` with its own).
install(CODE "
  set(PALISOR_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(PALISOR_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${docdir}\")
  set(PALISOR_HELPERDIR \"\${CMAKE_INSTALL_PREFIX}/${helperdir}\")
  configure_file(\"${packaging}/palisor.service.in\" \"${templated}/palisor.service\" @ONLY)
  configure_file(\"${packaging}/palisor-cscli@.service.in\" \"${templated}/palisor-cscli@.service\" @ONLY)
  configure_file(\"${packaging}/palisor-setup.in\" \"${templated}/palisor-setup\" @ONLY)
")
install(PROGRAMS ${templated}/palisor-setup DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${packaging}/palisor.conf DESTINATION ${docdir} RENAME palisor.conf.example)
install(FILES ${PROJECT_SOURCE_DIR}/docs/nginx.conf.example ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${docdir})
install(FILES ${packaging}/debian/copyright DESTINATION ${docdir})

# The manual and the Debian changelog, compressed as Debian wants them (gzip -9n: no name, no time).
find_program(GZIP_PROGRAM gzip REQUIRED)
set(compressed "")
foreach(page palisor.8 palisor-setup.8)
  add_custom_command(OUTPUT ${templated}/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${templated}
    COMMAND ${GZIP_PROGRAM} -9nc ${packaging}/man/${page} > ${templated}/${page}.gz
    DEPENDS ${packaging}/man/${page} VERBATIM)
  list(APPEND compressed ${templated}/${page}.gz)
  install(FILES ${templated}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
endforeach()
add_custom_command(OUTPUT ${templated}/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${templated}
  COMMAND ${GZIP_PROGRAM} -9nc ${packaging}/debian/changelog > ${templated}/changelog.Debian.gz
  DEPENDS ${packaging}/debian/changelog VERBATIM)
list(APPEND compressed ${templated}/changelog.Debian.gz)
add_custom_target(palisor_compressed_docs ALL DEPENDS ${compressed})
install(FILES ${templated}/changelog.Debian.gz DESTINATION ${docdir})

# The units: under the prefix for a plain install (systemd reads /usr/local/lib/systemd/system),
# in /lib/systemd/system for the package, as Debian 12 keeps them.
set(units ${templated}/palisor.service ${packaging}/palisor-cscli.socket ${templated}/palisor-cscli@.service)
install(FILES ${units} DESTINATION lib/systemd/system COMPONENT prefixed-units)
install(FILES ${units} DESTINATION /lib/systemd/system COMPONENT packaged-units EXCLUDE_FROM_ALL)
install(FILES ${packaging}/debian/logrotate DESTINATION ${docdir} RENAME logrotate.example COMPONENT prefixed-units)

# The package's own configuration files: never part of a plain `cmake --install`.
install(FILES ${packaging}/palisor.conf
  DESTINATION /etc/palisor
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
  COMPONENT packaged-config
  EXCLUDE_FROM_ALL)
install(FILES ${packaging}/debian/logrotate
  DESTINATION /etc/logrotate.d
  RENAME palisor
  COMPONENT packaged-config
  EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME palisor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${PALISOR_PACKAGE_REVISION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${PROJECT_BINARY_DIR};palisor;Unspecified;/"
  "${PROJECT_BINARY_DIR};palisor;packaged-units;/"
  "${PROJECT_BINARY_DIR};palisor;packaged-config;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "web dashboard for one CrowdSec security engine")
# The synopsis above comes first; CPack indents these lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Palisor shows and manages what a CrowdSec engine knows: decisions, alerts,
bouncers, machines, hub items and metrics, with live counters on a
dashboard. It talks to the engine through its Local API and its cscli tool,
keeps no database, and runs as a hardened systemd service of its own user.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PALISOR_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from dpkg-shlibdeps; adduser is for the maintainer script.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "crowdsec")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx, logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${packaging}/debian/conffiles
  ${packaging}/debian/postinst
  ${packaging}/debian/prerm
  ${packaging}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
