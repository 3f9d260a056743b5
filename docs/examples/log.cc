// Logging by path and by class: a rules file switches debug lines on for
// one subtree of log paths and for one class, and the program checks which
// lines reached the log file. Then a child process breaks an invariant:
// ASSERTF writes its failure line and a stack trace and aborts.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "nubix/debug/Assert.h"
#include "nubix/debug/FatalSignals.h"
#include "nubix/debug/Log.h"
#include "nubix/debug/Logger.h"

namespace {

// An object that logs under its own path and class name. Logger copies
// the path; the class name must be a string that outlives the object.
class Fetcher : public nubix::Logger {
 public:
  explicit Fetcher(int id) : Logger("Fetcher", "/app/fetch/%d", id) {}
  void fetch() { logf(nubix::LOG_DEBUG, "fetching"); }
};

class Parser : public nubix::Logger {
 public:
  Parser() : Logger("Parser", "/app/parse") {}
  void parse() { logf(nubix::LOG_DEBUG, "parsing"); }
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a child whose queue length went negative, and returns what it wrote
// on standard error; *sig is the signal that ended it.
std::string failing_child(int* sig) {
  int p[2];
  if (pipe(p) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], STDERR_FILENO);
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);  // no core file from the example
    nubix::FatalSignals::init("log-example");
    int queued = -1;
    ASSERTF(queued >= 0, "queue length %d", queued);
    _exit(0);  // not reached
  }
  close(p[1]);
  std::string err;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof(buf))) > 0) err.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  *sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return err;
}

}  // namespace

int main() {
  char dir[] = "/tmp/nubix-log-example-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string rules = std::string(dir) + "/rules";
  const std::string logfile = std::string(dir) + "/example.log";
  {
    std::ofstream r(rules);
    r << "*          info\n"     // default threshold
         "/app/net   debug\n"    // a path and everything below it
         "Fetcher    debug\n";   // every object of class Fetcher
  }

  nubix::Log::init(logfile.c_str(), nubix::LOG_INFO, "", rules.c_str());
  nubix::logf("/app/net/conn", nubix::LOG_DEBUG, "connected to %s", "192.0.2.1");
  nubix::logf("/app/disk", nubix::LOG_DEBUG, "this line is filtered out");
  nubix::logf("/app/disk", nubix::LOG_WARN, "disk %d%% full", 91);
  Fetcher(7).fetch();  // enabled by its class rule
  Parser().parse();    // neither its path nor its class enables debug

  // log_enabled() keeps the cost of a disabled line to one check.
  if (nubix::log_enabled(nubix::LOG_DEBUG, "/app/disk")) return 1;

  const std::string text = read_file(logfile);
  printf("%s", text.c_str());
  const bool ok = text.find("/app/net/conn debug: connected to 192.0.2.1") != std::string::npos &&
                  text.find("/app/disk warn: disk 91% full") != std::string::npos &&
                  text.find("/app/fetch/7 debug: fetching") != std::string::npos &&
                  text.find("filtered out") == std::string::npos &&
                  text.find("parsing") == std::string::npos;
  unlink(rules.c_str());
  unlink(logfile.c_str());
  rmdir(dir);
  if (!ok) return 1;

  int sig = 0;
  const std::string err = failing_child(&sig);
  printf("child ended by signal %d; its first line:\n%s\n", sig,
         err.substr(0, err.find('\n')).c_str());
  return sig == SIGABRT && err.find("ASSERTION FAILED (queued >= 0) at ") == 0 &&
                 err.find(": queue length -1") != std::string::npos
             ? 0
             : 1;
}
