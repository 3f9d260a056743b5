# Install rules of the daemon's operations files and of the manual pages,
# laid out as a Debian system expects them once the prefix is /usr
# (GNUInstallDirs then puts the settings in /etc). debian/ splits the
# installed tree into the packages.
#
# NUBIX_SYSTEMD_UNIT_DIR: where the systemd unit goes (the Debian build
# passes the distribution's unit directory).
set(NUBIX_SYSTEMD_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
    CACHE PATH "Directory of the installed systemd unit")

install(FILES ${PROJECT_SOURCE_DIR}/docs/man/nubixctl.1
              ${PROJECT_SOURCE_DIR}/docs/man/quietwatch.1
              ${PROJECT_SOURCE_DIR}/docs/man/zcount.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

if(TARGET nubixd)
  install(TARGETS nubixd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/docs/man/nubixd.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/man/nubixd.conf.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
  install(FILES ${PROJECT_SOURCE_DIR}/nubixd/nubixd.conf
          DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/nubixd/nubixd.logrotate
          DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d RENAME nubixd)
  # The unit names the program and the settings where this install puts
  # them.
  file(READ ${PROJECT_SOURCE_DIR}/nubixd/nubixd.service _nubixd_unit)
  string(REGEX REPLACE "ExecStart=[^ \n]*/nubixd -c [^ \n]*"
         "ExecStart=${CMAKE_INSTALL_FULL_SBINDIR}/nubixd -c ${CMAKE_INSTALL_FULL_SYSCONFDIR}/nubixd.conf"
         _nubixd_unit "${_nubixd_unit}")
  string(REGEX REPLACE "^# systemd unit for nubixd \\(install as [^)]*\\)\\.\n" "" _nubixd_unit
         "${_nubixd_unit}")
  file(WRITE ${PROJECT_BINARY_DIR}/nubixd.service "${_nubixd_unit}")
  install(FILES ${PROJECT_BINARY_DIR}/nubixd.service DESTINATION ${NUBIX_SYSTEMD_UNIT_DIR})
endif()
