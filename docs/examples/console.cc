// A console command: "queue" reports and changes a program's state from
// Tcl, and a bound variable is read and set with the generic "info" and
// "set" sub-commands. The program serves a console socket; a client thread
// runs commands over it as nubixctl would, then ends the event loop.
#include <sys/socket.h>
#include <sys/un.h>
#include <tcl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nubix/debug/Log.h"
#include "nubix/tclcmd/ConsoleProtocol.h"
#include "nubix/tclcmd/LogCommand.h"
#include "nubix/tclcmd/TclCommand.h"
#include "nubix/tclcmd/TclCommandInterp.h"
#include "nubix/tclcmd/TclConsole.h"
#include "nubix/thread/Thread.h"
#include "nubix/util/Opt.h"

namespace {

// queue length | queue push <item> | queue info | queue set limit ?n?
class QueueCommand : public nubix::TclCommand {
 public:
  QueueCommand() : TclCommand("queue") {
    add_to_help("length", "number of items waiting");
    add_to_help("push <item>", "adds an item");
    // The command owns the option; limit_ must outlive the command.
    bind_var(new nubix::IntOpt("limit", &limit_, "<n>", "most items kept"));
  }

  // Runs on the interpreter's thread only. TCL_OK / TCL_ERROR, with the
  // result (or the error message) set.
  int exec(int argc, const char** argv, Tcl_Interp*) override {
    if (argc == 2 && strcmp(argv[1], "length") == 0) {
      resultf("%zu", items_.size());
      return TCL_OK;
    }
    if (argc == 3 && strcmp(argv[1], "push") == 0) {
      if (static_cast<int>(items_.size()) >= limit_) {
        resultf("queue push: queue full (%d items)", limit_);
        return TCL_ERROR;
      }
      items_.push_back(argv[2]);
      resultf("%zu", items_.size());
      return TCL_OK;
    }
    wrong_num_args(argc, argv, 1, 2, 3);
    return TCL_ERROR;
  }

 private:
  std::vector<std::string> items_;
  int limit_ = 2;
};

// Plays the operator: connects to the socket, sends commands, checks each
// reply, and ends the program's event loop.
class Operator : public nubix::Thread {
 public:
  explicit Operator(const std::string& path) : Thread("operator"), path_(path) {}
  void run() override {
    ok_ = talk();
    nubix::TclCommandInterp::instance()->request_exit();  // any thread may ask
  }
  bool ok_ = false;

 private:
  bool talk() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path_.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return false;
    const char* script =
        "queue push a\n"
        "queue push b\n"
        "queue push c\n"         // over the limit: an error reply
        "queue set limit 3\n"
        "queue push c\n"
        "queue info\n"
        "expr {[queue length] * 10}\n";  // all of Tcl is there too
    const char* expect[][2] = {{"ok", "1"},        {"ok", "2"},
                               {"error", "queue push: queue full (2 items)"},
                               {"ok", "3"},        {"ok", "3"},
                               {"ok", "limit 3"},  {"ok", "30"}};
    if (write(fd, script, strlen(script)) != static_cast<ssize_t>(strlen(script))) return false;
    nubix::ConsoleReplyParser parser;
    size_t got = 0;
    char buf[4096];
    while (got < sizeof(expect) / sizeof(expect[0])) {
      bool ok = false;
      std::string text;
      int r = parser.next(&ok, &text);
      if (r < 0) break;
      if (r == 0) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        parser.feed(buf, static_cast<size_t>(n));
        continue;
      }
      printf("%s %s\n", ok ? "ok   " : "error", text.c_str());
      if (ok != (strcmp(expect[got][0], "ok") == 0) || text != expect[got][1]) break;
      ++got;
    }
    close(fd);
    return got == sizeof(expect) / sizeof(expect[0]);
  }

  const std::string path_;
};

}  // namespace

int main(int, char** argv) {
  nubix::Log::init("-", nubix::LOG_WARN, "", "/nonexistent");
  char dir[] = "/tmp/nubix-console-example-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string path = std::string(dir) + "/console";

  // The interpreter belongs to the thread that calls init and runs the
  // event loop; the interpreter owns the registered commands.
  nubix::TclCommandInterp::init(argv[0]);
  nubix::TclCommandInterp* interp = nubix::TclCommandInterp::instance();
  interp->reg(new nubix::LogCommand());
  interp->reg(new QueueCommand());

  // In-process use, without a socket.
  if (interp->exec_command("queue length") != TCL_OK || strcmp(interp->result(), "0") != 0) {
    return 1;
  }

  int ok = 1;
  {
    // Mode 0600: the program's user (and root) only. Any Tcl runs here,
    // exec included, so a console never listens on a network by default.
    nubix::TclConsole console;
    if (console.listen_unix(path.c_str()) != 0) return 1;
    Operator op(path);
    if (op.start() != 0) return 1;
    interp->event_loop();  // until request_exit()
    op.join();
    ok = op.ok_ ? 0 : 1;
  }
  unlink(path.c_str());
  rmdir(dir);
  return ok;
}
