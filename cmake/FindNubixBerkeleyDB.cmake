# Finds the Berkeley DB C library: the imported target NubixDeps::BerkeleyDB
# (library and include directory), for nubix's build and its installed
# package (find_dependency(NubixBerkeleyDB)).
find_path(NubixBerkeleyDB_INCLUDE_DIR db.h)
find_library(NubixBerkeleyDB_LIBRARY NAMES db-5.3 db)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(NubixBerkeleyDB
  REQUIRED_VARS NubixBerkeleyDB_LIBRARY NubixBerkeleyDB_INCLUDE_DIR)
if(NubixBerkeleyDB_FOUND AND NOT TARGET NubixDeps::BerkeleyDB)
  add_library(NubixDeps::BerkeleyDB UNKNOWN IMPORTED)
  set_target_properties(NubixDeps::BerkeleyDB PROPERTIES
    IMPORTED_LOCATION "${NubixBerkeleyDB_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${NubixBerkeleyDB_INCLUDE_DIR}")
endif()
