# Install rules: headers, the libraries with an exported nubix:: target set,
# a CMake package config with a version file, and a pkg-config file.
include(CMakePackageConfigHelpers)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/nubix/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nubix
        FILES_MATCHING PATTERN "*.h")

set(_nubix_install_targets nubix nubix_shared)
if(TARGET nubixcompat)
  list(APPEND _nubix_install_targets nubixcompat)
  # The generated version header lives in the build tree.
  install(FILES ${PROJECT_BINARY_DIR}/nubix/compat/nubix-version.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nubix/compat)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/nubixcompat.pc.in ${PROJECT_BINARY_DIR}/nubixcompat.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/nubixcompat.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
install(TARGETS ${_nubix_install_targets} EXPORT nubixTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT nubixTargets NAMESPACE nubix:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/nubix)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/nubixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/nubixConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/nubix)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/nubixConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/nubixConfig.cmake ${PROJECT_BINARY_DIR}/nubixConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/FindNubixTcl.cmake
              ${PROJECT_SOURCE_DIR}/cmake/FindNubixBerkeleyDB.cmake
              ${PROJECT_SOURCE_DIR}/cmake/FindNubixTirpc.cmake
              ${PROJECT_SOURCE_DIR}/cmake/FindNubixCrypt.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/nubix)

configure_file(${PROJECT_SOURCE_DIR}/cmake/nubix.pc.in ${PROJECT_BINARY_DIR}/nubix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/nubix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
