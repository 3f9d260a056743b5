// counterd: named counters over TCP, kept in the durable store.
//   counterd [skeleton options] -p <port> -D <dir>
// Commands, one a line: "INCR <name>" (replies the new value), "GET <name>" (the
// value, 0 if unknown), "QUIT" (BYE). The console <dir>/console adds "counters"
// ("name value" lines). A reply goes out once the store holds the new value.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "nubix/io/IPListener.h"
#include "nubix/io/LineReader.h"
#include "nubix/serialize/SerializeAction.h"
#include "nubix/storage/DurableStore.h"
#include "nubix/tclcmd/FunctionCommand.h"
#include "nubix/tclcmd/TclCommandInterp.h"
#include "nubix/tclcmd/TclConsole.h"
#include "nubix/thread/Thread.h"
#include "nubix/util/App.h"

using namespace nubix;

namespace {

// A key or a value of the table: one field.
template <typename T>
struct Field : SerializableObject {
  T v{};
  void serialize(SerializeAction* a) override { a->process("v", &v); }
};

// The table of counters. The store is not thread-safe: every call holds lock_.
class Counters {
 public:
  ~Counters() { delete table_; }  // before the store
  int open(const std::string& dir) {
    StorageConfig cfg("counterd", "berkeleydb", "counterd", dir);
    cfg.init_ = access(dir.c_str(), F_OK) != 0;  // create it, or else detect a crash
    cfg.leave_clean_file_ = true;
    cfg.max_nondurable_transactions_ = 63;  // each commit written at once, every 64th synced
    bool clean = true;
    if (store_.create_store(cfg, &clean) != DS_OK) return -1;
    if (!clean) logf("/counterd", LOG_WARN, "the last run did not end cleanly");
    return store_.get_table(&table_, "counters", DS_CREATE, nullptr);
  }
  // The value after adding by (0 or 1), or -1 when the store failed.
  long long add(const std::string& name, int by) {
    ScopeLock g(&lock_, "Counters::add");
    Field<std::string> k;
    k.v = name;
    Field<u_int64_t> c;
    int r = table_->get(k, &c);
    if (r != DS_OK && r != DS_NOTFOUND) return -1;
    if (by == 0) return static_cast<long long>(c.v);
    c.v += by;
    if (store_.begin_transaction(nullptr) != DS_OK) return -1;
    r = table_->put(k, &c, DS_CREATE);
    return store_.end_transaction() == DS_OK && r == DS_OK ? c.v : -1;
  }
  std::string list() {
    ScopeLock g(&lock_, "Counters::list");
    std::string out;
    std::unique_ptr<DurableIterator> it(table_->itr());
    Field<std::string> k;
    Field<u_int64_t> c;
    while (it && it->next() == DS_OK && it->get_key(&k) == DS_OK && table_->get(k, &c) == DS_OK)
      out += k.v + " " + std::to_string(c.v) + "\n";
    return out;
  }
 private:
  Mutex lock_;
  DurableStore store_{"/counterd/store"};
  StaticTypedDurableTable* table_ = nullptr;
};

class Counterd : public App {
 public:
  Counterd() : App("Counterd", "counterd", "1.0") {}
  void fill_options() override {
    fill_default_options(DAEMONIZE_OPT);
    opts_.addopt(new IntOpt('p', "port", &port_, "<port>", "port on 127.0.0.1", 1, 65535));
    opts_.addopt(new StringOpt('D', "dir", &dir_, "<dir>", "state directory"));
  }
  int run() override {
    TclCommandInterp::init(nullptr);
    TclCommandInterp* interp = TclCommandInterp::instance();
    IPListener listener("/counterd/tcp", new_stop_notifier());
    TclConsole console;
    if ((mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) || counters_.open(dir_ + "/store") ||
        listener.listen(htonl(INADDR_LOOPBACK), port_) != 0 ||
        console.listen_unix((dir_ + "/console").c_str()) != 0) {
      return 1;  // the log says why
    }
    interp->reg(new FunctionCommand("counters", "every counter as a \"name value\" line",
                                    [this](int, const char**, std::string* out) {
                                      return *out = counters_.list(), TCL_OK;
                                    }));
    if (serving() != 0) return 1;
    Thread acceptor("accept", [&] { accept_loop(&listener); });
    acceptor.start();
    std::unique_ptr<Notifier> stop(new_stop_notifier());
    interp->event_loop(stop.get());  // the console's, until SIGTERM or SIGINT
    acceptor.join();
    return 0;
  }
 private:
  // A thread per connection; finished ones are joined as new ones come.
  void accept_loop(IPListener* listener) {
    std::vector<std::unique_ptr<Thread>> sessions;
    IPClient* c = nullptr;
    while (listener->accept(&c, -1, new_stop_notifier()) == 0) {
      auto done = [](std::unique_ptr<Thread>& s) { return !s->is_running() && !s->join(); };
      sessions.erase(std::remove_if(sessions.begin(), sessions.end(), done), sessions.end());
      sessions.emplace_back(new Thread("session", [this, c] { serve(c); }));
      sessions.back()->start();
    }
    for (auto& s : sessions) s->join();
  }
  void serve(IPClient* client) {
    std::unique_ptr<IPClient> owner(client);
    LineReader lines(client, 200, LineReader::EOL_LF);
    std::string line, reply;
    for (int r; (r = lines.read_line(&line)) > 0 || r == LineReader::LINE_TOO_LONG;) {
      reply = (r > 0 ? execute(line) : "ERR line too long") + "\r\n";
      if (client->writeall(reply.data(), reply.size()) < 0 || reply == "BYE\r\n") return;
    }
  }
  std::string execute(const std::string& line) {
    size_t sp = line.find(' ');
    std::string verb = line.substr(0, sp), name = sp == line.npos ? "" : line.substr(sp + 1);
    if (verb == "QUIT") return "BYE";
    if ((verb != "INCR" && verb != "GET") || name.empty()) return "ERR INCR <name>|GET <name>|QUIT";
    long long v = counters_.add(name, verb == "INCR");
    return v < 0 ? "ERR store failure" : std::to_string(v);
  }
  int port_ = 7070;
  std::string dir_ = ".";
  Counters counters_;
};

}  // namespace

int main(int argc, char** argv) {
  static Counterd app;
  return app.main(argc, argv);
}
