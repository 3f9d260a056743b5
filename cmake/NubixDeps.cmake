# Outside libraries of the library areas, found once here as imported
# targets (cmake/Find*.cmake and CMake's own modules). The exported nubix
# targets name these targets, never a path on this machine; the installed
# package finds them again with find_dependency (nubixConfig.cmake), so it
# can be moved or used on another machine. The NUBIX_*_LIBRARY names are
# what the area CMakeLists files link.
list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR})
foreach(dep NubixTcl NubixBerkeleyDB NubixTirpc NubixCrypt EXPAT SQLite3 OpenSSL PostgreSQL)
  find_package(${dep})
  if(NOT ${dep}_FOUND)
    message(FATAL_ERROR "nubix: ${dep} not found (run scripts/install-deps.sh as root)")
  endif()
endforeach()
set(NUBIX_TCL_LIBRARY NubixDeps::Tcl)
set(NUBIX_TCL_INCLUDE_DIR ${NubixTcl_INCLUDE_DIR})
set(NUBIX_BDB_LIBRARY NubixDeps::BerkeleyDB)
set(NUBIX_EXPAT_LIBRARY EXPAT::EXPAT)
set(NUBIX_SQLITE_LIBRARY SQLite::SQLite3)
set(NUBIX_SSL_LIBRARY OpenSSL::SSL)
set(NUBIX_CRYPTO_LIBRARY OpenSSL::Crypto)
set(NUBIX_CRYPT_LIBRARY NubixDeps::Crypt)
set(NUBIX_PQ_LIBRARY PostgreSQL::PostgreSQL)

target_include_directories(nubix_config SYSTEM INTERFACE
  $<BUILD_INTERFACE:${NUBIX_TCL_INCLUDE_DIR}>)

# Atomics that the compiler does not turn into instructions become calls
# into libatomic: under clang, std::atomic of a small struct less aligned
# than its size (the log's level bounds, two ints). The probe uses the
# kinds of atomics the library uses. Where a program using
# such atomics does not link without it, every target links it, and so do
# users of the installed library (nubix.pc, the CMake package).
include(CheckCXXSourceCompiles)
set(_nubix_atomic_probe "
#include <atomic>
struct Pair { int a; int b; };
std::atomic<Pair> p;
double d;
int main() {
  Pair x = p.load(std::memory_order_acquire);
  p.store(x, std::memory_order_release);
  double y;
  __atomic_load(&d, &y, __ATOMIC_RELAXED);
  return x.a + static_cast<int>(y);
}")
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles("${_nubix_atomic_probe}" NUBIX_ATOMICS_WITHOUT_LIBATOMIC)
set(NUBIX_ATOMIC_LIBS "")
set(NUBIX_ATOMIC_PC "")
if(NOT NUBIX_ATOMICS_WITHOUT_LIBATOMIC)
  set(CMAKE_REQUIRED_LIBRARIES atomic)
  check_cxx_source_compiles("${_nubix_atomic_probe}" NUBIX_ATOMICS_WITH_LIBATOMIC)
  unset(CMAKE_REQUIRED_LIBRARIES)
  if(NOT NUBIX_ATOMICS_WITH_LIBATOMIC)
    message(FATAL_ERROR "nubix: atomics do not link, not even with libatomic")
  endif()
  set(NUBIX_ATOMIC_LIBS atomic)
  set(NUBIX_ATOMIC_PC " -latomic")
endif()
unset(CMAKE_REQUIRED_QUIET)
target_link_libraries(nubix_config INTERFACE ${NUBIX_ATOMIC_LIBS})
