// Logging by path and by class: a rules file switches debug lines on for
// one subtree of log paths and for one class, and the program checks which
// lines reached the log file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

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
  return ok ? 0 : 1;
}
