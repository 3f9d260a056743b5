# Finds the ONC RPC headers (rpc/xdr.h) that the 64-bit XDR filters'
# header needs: the imported target NubixDeps::Tirpc carries only the
# include directory (the filters call no RPC library function).
find_path(NubixTirpc_INCLUDE_DIR rpc/xdr.h PATHS /usr/include/tirpc NO_DEFAULT_PATH)
find_path(NubixTirpc_INCLUDE_DIR rpc/xdr.h PATH_SUFFIXES tirpc)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(NubixTirpc REQUIRED_VARS NubixTirpc_INCLUDE_DIR)
if(NubixTirpc_FOUND AND NOT TARGET NubixDeps::Tirpc)
  add_library(NubixDeps::Tirpc INTERFACE IMPORTED)
  set_target_properties(NubixDeps::Tirpc PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${NubixTirpc_INCLUDE_DIR}")
endif()
