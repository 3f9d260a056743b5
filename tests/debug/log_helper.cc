// Runs the log core in a process of its own for LogLoadTest:
//   log_helper reread <rules file> <log file> <count>
// re-reads the rules count times, each time on a SIGHUP as a daemon gets
// it, and prints how much the resident size grew over them, in KiB.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nubix/debug/Log.h"

namespace {

long resident_kib() {
  long size = 0, resident = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  if (fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
  fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void reread(int n) {
  for (int i = 0; i < n; ++i) {
    raise(SIGHUP);
    // The next level question that the bounds do not settle does the work.
    if (nubix::log_enabled(nubix::LOG_DEBUG, "/app/area7/worker")) abort();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || strcmp(argv[1], "reread") != 0) return 3;
  nubix::Log::init(argv[3], nubix::LOG_INFO, "", argv[2]);
  nubix::Log::instance()->add_reparse_handler(SIGHUP);
  reread(200);  // the allocator settles
  long before = resident_kib();
  reread(atoi(argv[4]));
  long after = resident_kib();
  printf("grew %ld\n", after - before);
  return 0;
}
