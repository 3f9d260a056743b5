# Finds libcrypt (crypt_rn, the password hashes of the password file): the
# imported target NubixDeps::Crypt carries the library and its include
# directory.
find_path(NubixCrypt_INCLUDE_DIR crypt.h)
find_library(NubixCrypt_LIBRARY NAMES crypt)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(NubixCrypt REQUIRED_VARS NubixCrypt_LIBRARY NubixCrypt_INCLUDE_DIR)
if(NubixCrypt_FOUND AND NOT TARGET NubixDeps::Crypt)
  add_library(NubixDeps::Crypt UNKNOWN IMPORTED)
  set_target_properties(NubixDeps::Crypt PROPERTIES
    IMPORTED_LOCATION "${NubixCrypt_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${NubixCrypt_INCLUDE_DIR}")
endif()
