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
# TLS (io) and password hashes (util/app).
find_path(NUBIX_SSL_INCLUDE_DIR openssl/ssl.h)
find_library(NUBIX_SSL_LIBRARY NAMES ssl)
find_library(NUBIX_CRYPTO_LIBRARY NAMES crypto)
find_path(NUBIX_CRYPT_INCLUDE_DIR crypt.h)
find_library(NUBIX_CRYPT_LIBRARY NAMES crypt)
# The postgresql store.
find_path(NUBIX_PQ_INCLUDE_DIR libpq-fe.h PATH_SUFFIXES postgresql)
find_library(NUBIX_PQ_LIBRARY NAMES pq)

foreach(v TCL_INCLUDE_DIR TCL_LIBRARY EXPAT_INCLUDE_DIR EXPAT_LIBRARY
          SQLITE_INCLUDE_DIR SQLITE_LIBRARY BDB_INCLUDE_DIR BDB_LIBRARY
          SSL_INCLUDE_DIR SSL_LIBRARY CRYPTO_LIBRARY CRYPT_INCLUDE_DIR CRYPT_LIBRARY
          PQ_INCLUDE_DIR PQ_LIBRARY)
  if(NOT NUBIX_${v})
    message(FATAL_ERROR "nubix: ${v} not found (run scripts/install-deps.sh as root)")
  endif()
endforeach()

target_include_directories(nubix_config SYSTEM INTERFACE
  $<BUILD_INTERFACE:${NUBIX_TCL_INCLUDE_DIR}> $<BUILD_INTERFACE:${NUBIX_PQ_INCLUDE_DIR}>)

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
