// A small program that sets up the log and writes through Logger objects.
#include <cstdio>

#include "nubix/debug/Log.h"
#include "nubix/debug/Logger.h"

namespace {

class Worker : public nubix::Logger {
 public:
  explicit Worker(int id) : Logger("Worker", "/nubixd/worker") { logpath_appendf("/%d", id); }
  void work(int step) const {
    if (log_enabled(nubix::LOG_INFO)) logf(nubix::LOG_INFO, "step %d done", step);
    if (log_enabled(nubix::LOG_DEBUG)) logf(nubix::LOG_DEBUG, "details of step %d", step);
  }
};

}  // namespace

int main() {
  nubix::Log::init("-", nubix::LOG_INFO, "", "~/.nubixdebug");
  nubix::logf("/nubixd", nubix::LOG_NOTICE, "nubixd starting");
  Worker a(1), b(2);
  for (int i = 0; i < 3; ++i) {
    a.work(i);
    b.work(i);
  }
  nubix::logf("/nubixd", nubix::LOG_NOTICE, "nubixd done");
  return 0;
}
