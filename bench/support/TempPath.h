// bench_tmp_path(): where a benchmark program puts a scratch file: $TMPDIR
// (default /tmp), the name given and the process id, so that programs run
// side by side do not share files. The caller creates and removes the file.
#ifndef NUBIX_BENCH_SUPPORT_TEMPPATH_H
#define NUBIX_BENCH_SUPPORT_TEMPPATH_H

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace nubix {
namespace bench {

inline std::string bench_tmp_path(const char* name) {
  const char* dir = getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/" + name + "." + std::to_string(getpid());
}

}  // namespace bench
}  // namespace nubix

#endif  // NUBIX_BENCH_SUPPORT_TEMPPATH_H
