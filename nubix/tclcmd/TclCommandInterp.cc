/*
 * Wraps the process's single Tcl interpreter. init() builds it, replaces "exit" and registers the
 * built-in commands. reg() hands each TclCommand to Tcl, with dispatch() as its callback and
 * command_deleted() as its cleanup, and keeps a name map for lookup and help. The event loops call
 * Tcl_DoOneEvent until loop_done_ is set: by a command, by the stop notifier's handler, or by the
 * wake pipe that request_exit() writes from another thread.
 */
#include "nubix/tclcmd/TclCommandInterp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "nubix/io/Notifier.h"
#include "nubix/tclcmd/HelpCommand.h"
#include "nubix/tclcmd/TclCommand.h"
#include "nubix/tclcmd/TclNotifier.h"
#include "nubix/util/StringBuffer.h"

namespace nubix {

namespace {

// "exit_event_loop": ends TclCommandInterp::event_loop().
class ExitEventLoopCommand : public TclCommand {
 public:
  ExitEventLoopCommand() : TclCommand("exit_event_loop", nullptr) {
    add_to_help("", "End the program's event loop");
  }
  int exec(int argc, const char** argv, Tcl_Interp* interp) override {
    (void)interp;
    if (argc != 1) {
      wrong_num_args(argc, argv, 1, 1, 1);
      return TCL_ERROR;
    }
    TclCommandInterp::instance()->exit_event_loop();
    return TCL_OK;
  }
};

// Stands in for Tcl's "exit": no script or console client ends the process.
int refuse_exit(ClientData, Tcl_Interp* interp, int, Tcl_Obj* const[]) {
  Tcl_SetObjResult(interp, Tcl_NewStringObj("exit is disabled in this program", -1));
  return TCL_ERROR;
}

// Called by Tcl_EventuallyFree once no Tcl_Preserve from dispatch() still holds the command.
void free_command(char* block) { delete reinterpret_cast<TclCommand*>(block); }

const char* plural(int n) { return n == 1 ? "" : "s"; }

}  // namespace

TclCommandInterp* TclCommandInterp::instance_ = nullptr;

int TclCommandInterp::init(const char* argv0) {
  ASSERTF(instance_ == nullptr, "TclCommandInterp::init called twice");
  TclNotifier::install();
  Tcl_FindExecutable(argv0);
  TclCommandInterp* ti = new TclCommandInterp();
  // Published before the built-in commands are registered, since command code reaches the
  // interpreter only through instance().
  instance_ = ti;
  int ret = 0;
  // A failed start-up script is logged and reported as -1, but set-up goes on.
  if (Tcl_Init(ti->interp_) != TCL_OK) {
    if (ti->log_enabled(LOG_WARN)) {
      ti->logf(LOG_WARN, "Tcl start-up script failed: %s", Tcl_GetStringResult(ti->interp_));
    }
    ret = -1;
  }
  Tcl_CreateObjCommand(ti->interp_, "exit", refuse_exit, nullptr, nullptr);
  ti->reg(new ExitEventLoopCommand());
  ti->reg(new HelpCommand());
  // Clears what Tcl_Init or the registrations left behind, so the first script starts with an
  // empty result.
  Tcl_ResetResult(ti->interp_);
  return ret;
}

TclCommandInterp::TclCommandInterp()
    : Logger("TclCommandInterp", "/command/interp"),
      interp_(Tcl_CreateInterp()),
      thread_(pthread_self()),
      wake_(new Notifier("/command/interp", true)),
      exit_requested_(false),
      loop_done_(false) {
  // Watched for the object's whole life; wake_readable() ends a running loop once request_exit()
  // has written to the pipe.
  Tcl_CreateFileHandler(wake_->read_fd(), TCL_READABLE, wake_readable, this);
}

TclCommandInterp::~TclCommandInterp() {
  Tcl_DeleteFileHandler(wake_->read_fd());
  Tcl_DeleteInterp(interp_);
}

int TclCommandInterp::reg(TclCommand* cmd) {
  ASSERT(cmd != nullptr);
  ASSERT(on_interp_thread());
  std::string full = cmd->full_name();
  // A namespaced command's namespace is looked up, and created when absent, before the command
  // itself; on failure cmd is deleted, because reg() owns it from the call on.
  if (cmd->ns() != nullptr) {
    std::string ns = std::string("::") + cmd->ns();
    if (Tcl_FindNamespace(interp_, ns.c_str(), nullptr, 0) == nullptr &&
        Tcl_CreateNamespace(interp_, ns.c_str(), nullptr, nullptr) == nullptr) {
      if (log_enabled(LOG_ERR)) {
        logf(LOG_ERR, "cannot create namespace %s: %s", ns.c_str(), Tcl_GetStringResult(interp_));
      }
      Tcl_ResetResult(interp_);
      delete cmd;
      return -1;
    }
  }
  // cmd becomes the client data of both callbacks; when the name is taken, Tcl deletes the old
  // command here, and its command_deleted() erases the map entry before the assignment below.
  if (Tcl_CreateObjCommand(interp_, full.c_str(), dispatch, cmd, command_deleted) == nullptr) {
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "cannot register command %s", full.c_str());
    delete cmd;
    return -1;
  }
  commands_[full] = cmd;
  return 0;
}

TclCommand* TclCommandInterp::lookup(const char* name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : it->second;
}

int TclCommandInterp::dispatch(ClientData data, Tcl_Interp* interp, int objc,
                               Tcl_Obj* const objv[]) {
  TclCommand* cmd = static_cast<TclCommand*>(data);
  // A script run by the command may delete it ("rename x {}"); the object
  // is freed only once this call is done with it.
  Tcl_Preserve(cmd);
  int ret = cmd->exec(objc, const_cast<Tcl_Obj**>(objv), interp);
  Tcl_Release(cmd);
  return ret;
}

void TclCommandInterp::command_deleted(ClientData data) {
  TclCommand* cmd = static_cast<TclCommand*>(data);
  if (instance_ != nullptr) {
    auto it = instance_->commands_.find(cmd->full_name());
    // Erased only while the map still points at this very object, so a replacement registered
    // under the same name stays; the map is skipped once instance_ is gone.
    if (it != instance_->commands_.end() && it->second == cmd) instance_->commands_.erase(it);
  }
  // Freed now, or after the last Tcl_Release when dispatch() is still running the command.
  Tcl_EventuallyFree(cmd, free_command);
}

int TclCommandInterp::exec_command(const char* cmd) { return exec_command(cmd, strlen(cmd)); }

int TclCommandInterp::exec_command(const char* cmd, size_t len) {
  ASSERT(on_interp_thread());
  int code = Tcl_EvalEx(interp_, cmd, static_cast<int>(len), TCL_EVAL_GLOBAL);
  // A top-level "return" counts as success; errors, break and continue give -1.
  if (code == TCL_OK || code == TCL_RETURN) return 0;
  if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "script error: %s", result());
  return -1;
}

int TclCommandInterp::exec_file(const char* path) {
  ASSERT(on_interp_thread());
  int code = Tcl_EvalFile(interp_, path);
  if (code == TCL_OK || code == TCL_RETURN) return 0;
  if (log_enabled(LOG_ERR)) logf(LOG_ERR, "error in script %s: %s", path, result());
  return -1;
}

const char* TclCommandInterp::result() const { return Tcl_GetStringResult(interp_); }

void TclCommandInterp::set_result(const char* result) {
  Tcl_SetObjResult(interp_, Tcl_NewStringObj(result, -1));
}

void TclCommandInterp::set_result(Tcl_Obj* obj) { Tcl_SetObjResult(interp_, obj); }

void TclCommandInterp::resultf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vresultf(fmt, ap);
  va_end(ap);
}

void TclCommandInterp::vresultf(const char* fmt, va_list ap) {
  StringBuffer buf(256);
  buf.vappendf(fmt, ap);
  Tcl_SetObjResult(interp_, Tcl_NewStringObj(buf.data(), static_cast<int>(buf.length())));
}

void TclCommandInterp::wrong_num_args(int objc, const char** objv, int parsed, int min,
                                      int max) {
  std::string words;
  for (int i = 0; i < parsed && i < objc; ++i) {
    if (i > 0) words += ' ';
    words += objv[i];
  }
  // The counts leave out the naming words: "log a" with parsed 1, min 4 and max 4 gives lo 3, hi 3
  // and got 1, so the text reads "log" takes 3 arguments, got 1.
  int lo = min - parsed;
  int hi = max < 0 ? -1 : max - parsed;
  int got = objc - parsed;
  if (got < 0) got = 0;
  char takes[64];
  if (hi == lo && lo == 0) {
    snprintf(takes, sizeof(takes), "no arguments");
  } else if (hi == lo) {
    snprintf(takes, sizeof(takes), "%d argument%s", lo, plural(lo));
  } else if (hi < 0) {
    snprintf(takes, sizeof(takes), "at least %d argument%s", lo, plural(lo));
  } else {
    snprintf(takes, sizeof(takes), "%d to %d arguments", lo, hi);
  }
  resultf("wrong # args: \"%s\" takes %s, got %d", words.c_str(), takes, got);
}

Tcl_Channel TclCommandInterp::register_file_channel(ClientData fd, int mask) {
  ASSERT(on_interp_thread());
  int own = static_cast<int>(reinterpret_cast<intptr_t>(fd));
  // Tcl closes a file channel's descriptor with the channel; it gets a
  // duplicate so that the caller's descriptor is never closed twice.
  int dupfd = fcntl(own, F_DUPFD_CLOEXEC, 3);
  if (dupfd < 0) {
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "fcntl(F_DUPFD) of %d: %s", own, strerror(errno));
    return nullptr;
  }
  Tcl_Channel chan = Tcl_MakeFileChannel(reinterpret_cast<ClientData>(static_cast<intptr_t>(dupfd)),
                                         mask);
  // Registered so that scripts can name the channel, e.g. in fileevent; unregister_channel()
  // closes it again.
  Tcl_RegisterChannel(interp_, chan);
  return chan;
}

void TclCommandInterp::unregister_channel(Tcl_Channel chan) {
  ASSERT(on_interp_thread());
  if (chan != nullptr) Tcl_UnregisterChannel(interp_, chan);
}

void TclCommandInterp::event_loop() {
  ASSERT(on_interp_thread());
  // Reset on entry, so an exit_event_loop() made outside a loop does not end this one; a
  // request_exit() made before the loop is consumed here instead.
  loop_done_ = false;
  in_loop_ = true;
  if (exit_requested_.exchange(false)) loop_done_ = true;
  while (!loop_done_) Tcl_DoOneEvent(TCL_ALL_EVENTS);
  in_loop_ = false;
}

void TclCommandInterp::event_loop(Notifier* stop) {
  ASSERT(stop != nullptr);
  // The handler only sets loop_done_ and never reads from the notifier, so a stop that is already
  // pending ends the loop at once and stays pending for other waiters.
  Tcl_CreateFileHandler(stop->read_fd(), TCL_READABLE, stop_readable, this);
  event_loop();
  Tcl_DeleteFileHandler(stop->read_fd());
}

void TclCommandInterp::stop_readable(ClientData data, int mask) {
  (void)mask;
  static_cast<TclCommandInterp*>(data)->loop_done_ = true;
}

void TclCommandInterp::request_exit() {
  // The flag is stored before the pipe is written, so the exchange() in the woken thread sees it.
  exit_requested_.store(true);
  wake_->notify(nullptr);
}

void TclCommandInterp::wake_readable(ClientData data, int mask) {
  (void)mask;
  TclCommandInterp* ti = static_cast<TclCommandInterp*>(data);
  // Drained first, so that the handler does not fire again for the same notification.
  ti->wake_->clear();
  // Outside event_loop() the request stays for the next one.
  if (ti->in_loop_ && ti->exit_requested_.exchange(false)) ti->loop_done_ = true;
}

}  // namespace nubix
