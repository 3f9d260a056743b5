# Outside libraries of the library areas, found once here. Each is a plain
# library path (so the exported targets carry it as it is) plus include
# directories added to nubix_config for the build tree; nubix.pc and the
# CMake package give the installed headers the same directories.
find_path(NUBIX_TCL_INCLUDE_DIR tcl.h PATHS /usr/include/tcl8.6 NO_DEFAULT_PATH)
find_path(NUBIX_TCL_INCLUDE_DIR tcl.h PATH_SUFFIXES tcl8.6 tcl)
find_library(NUBIX_TCL_LIBRARY NAMES tcl8.6 tcl)
find_path(NUBIX_EXPAT_INCLUDE_DIR expat.h)
find_library(NUBIX_EXPAT_LIBRARY NAMES expat)
find_path(NUBIX_SQLITE_INCLUDE_DIR sqlite3.h)
find_library(NUBIX_SQLITE_LIBRARY NAMES sqlite3)
find_path(NUBIX_BDB_INCLUDE_DIR db.h)
find_library(NUBIX_BDB_LIBRARY NAMES db-5.3 db)

foreach(v TCL_INCLUDE_DIR TCL_LIBRARY EXPAT_INCLUDE_DIR EXPAT_LIBRARY
          SQLITE_INCLUDE_DIR SQLITE_LIBRARY BDB_INCLUDE_DIR BDB_LIBRARY)
  if(NOT NUBIX_${v})
    message(FATAL_ERROR "nubix: ${v} not found (run scripts/install-deps.sh as root)")
  endif()
endforeach()

target_include_directories(nubix_config SYSTEM INTERFACE
  $<BUILD_INTERFACE:${NUBIX_TCL_INCLUDE_DIR}>)
