# Finds the Tcl 8.6 C library: the imported target NubixDeps::Tcl carries
# the library and its include directory. Used by nubix's own build and, from
# the installed package, through find_dependency(NubixTcl), so a program
# using nubix finds Tcl where it is built.
find_path(NubixTcl_INCLUDE_DIR tcl.h PATHS /usr/include/tcl8.6 NO_DEFAULT_PATH)
find_path(NubixTcl_INCLUDE_DIR tcl.h PATH_SUFFIXES tcl8.6 tcl)
find_library(NubixTcl_LIBRARY NAMES tcl8.6 tcl)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(NubixTcl REQUIRED_VARS NubixTcl_LIBRARY NubixTcl_INCLUDE_DIR)
if(NubixTcl_FOUND AND NOT TARGET NubixDeps::Tcl)
  add_library(NubixDeps::Tcl UNKNOWN IMPORTED)
  set_target_properties(NubixDeps::Tcl PROPERTIES
    IMPORTED_LOCATION "${NubixTcl_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${NubixTcl_INCLUDE_DIR}")
endif()
