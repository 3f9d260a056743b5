# Install rules of the daemon's operations files and of the manual pages.
# Every destination is relative to the prefix unless the configure names
# an absolute one, so `cmake --install --prefix <dir>` writes only under
# <dir>. The Debian build passes the system's absolute directories
# (CMAKE_INSTALL_SYSCONFDIR=/etc, NUBIX_SYSTEMD_UNIT_DIR below); debian/
# splits the installed tree into the packages.
#
# NUBIX_SYSTEMD_UNIT_DIR: where the systemd unit goes.
set(NUBIX_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Directory of the installed systemd unit (relative: under the prefix)")

install(FILES ${PROJECT_SOURCE_DIR}/docs/man/nubixctl.1
              ${PROJECT_SOURCE_DIR}/docs/man/quietwatch.1
              ${PROJECT_SOURCE_DIR}/docs/man/zcount.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

if(TARGET nubixd)
  install(TARGETS nubixd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/docs/man/nubixd.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/man/nubixd.conf.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
  install(FILES ${PROJECT_SOURCE_DIR}/nubixd/nubixd.conf
          DESTINATION ${CMAKE_INSTALL_SYSCONFDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/nubixd/nubixd.logrotate
          DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/logrotate.d RENAME nubixd)
  # The unit names the program and the settings where the configured
  # prefix puts them (a --prefix given at install time does not change it).
  file(READ ${PROJECT_SOURCE_DIR}/nubixd/nubixd.service _nubixd_unit)
  string(REGEX REPLACE "ExecStart=[^ \n]*/nubixd -c [^ \n]*"
         "ExecStart=${CMAKE_INSTALL_FULL_SBINDIR}/nubixd -c ${CMAKE_INSTALL_FULL_SYSCONFDIR}/nubixd.conf"
         _nubixd_unit "${_nubixd_unit}")
  string(REGEX REPLACE "^# systemd unit for nubixd \\(install as [^)]*\\)\\.\n" "" _nubixd_unit
         "${_nubixd_unit}")
  file(WRITE ${PROJECT_BINARY_DIR}/nubixd.service "${_nubixd_unit}")
  install(FILES ${PROJECT_BINARY_DIR}/nubixd.service DESTINATION ${NUBIX_SYSTEMD_UNIT_DIR})
endif()
