// The process's Tcl interpreter: the commands of the program (TclCommand
// objects) are registered here and run when scripts, configuration files or
// the console (TclConsole) evaluate them. init() creates the one instance;
// instance() reaches it.
//
// Ownership: the interpreter owns every registered command and deletes it
// when the command is replaced, renamed away or the interpreter dies.
//
// Threads: a Tcl interpreter belongs to the thread that created it. Every
// operation here must be called on the thread that called init(), except
// request_exit(), which any thread may call.
//
// Built-in commands: "help" (the help text of every command) and
// "exit_event_loop" (ends event_loop()). The Tcl "exit" command is replaced
// by one that refuses: ending the process is the program's decision, never
// a script's or a console client's.
#ifndef NUBIX_TCLCMD_TCLCOMMANDINTERP_H
#define NUBIX_TCLCMD_TCLCOMMANDINTERP_H

#include <pthread.h>
#include <tcl.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "nubix/debug/Assert.h"
#include "nubix/debug/Logger.h"

namespace nubix {

class Notifier;
class TclCommand;

class TclCommandInterp : public Logger {
 public:
  // Creates the interpreter on the calling thread (argv0 locates the Tcl
  // library, null is allowed). Installs the process's Tcl notifier
  // (TclNotifier), so it must come before any other Tcl call. Returns 0; -1 when Tcl's own start-up
  // script could not be run, in which case the interpreter still works
  // but commands that Tcl loads on demand are missing. Must be called
  // once.
  static int init(const char* argv0);

  static TclCommandInterp* instance() {
    ASSERTF(instance_ != nullptr,
            "TclCommandInterp::instance() called before TclCommandInterp::init(); call "
            "init(argv[0]) once on the thread that runs the interpreter first");
    return instance_;
  }
  static bool initialized() { return instance_ != nullptr; }

  Tcl_Interp* interp() const { return interp_; }

  // Registers cmd under its name (with its namespace, when it has one) and
  // takes ownership. A command already registered under the name is
  // replaced and deleted. Returns 0, or -1 (logged) when Tcl refused the
  // name; cmd is deleted then too.
  int reg(TclCommand* cmd);

  // The registered command of that name, or null.
  TclCommand* lookup(const char* name) const;

  // Registered commands by name (the help listing walks it).
  const std::map<std::string, TclCommand*>& commands() const { return commands_; }

  // Evaluates a script at global level. Return 0 on success (the result is
  // in result()), -1 on a script error (the error text is in result()).
  int exec_command(const char* cmd);
  int exec_command(const char* cmd, size_t len);
  // Evaluates a script file; 0 or -1 as exec_command.
  int exec_file(const char* path);

  // The interpreter result as text.
  const char* result() const;
  void set_result(const char* result);
  void set_result(Tcl_Obj* obj);
  __attribute__((format(printf, 2, 3)))
  void resultf(const char* fmt, ...);
  void vresultf(const char* fmt, va_list ap);

  // Sets the standard wrong-number-of-arguments result. objv holds objc
  // words; the first `parsed` of them name the command (and sub-command);
  // min and max count all words, the command's included (max < 0: no
  // upper bound). The text reads, for example,
  //   wrong # args: "log" takes 3 arguments, got 1
  void wrong_num_args(int objc, const char** objv, int parsed, int min, int max);

  // Makes a Tcl channel of a descriptor (mask: TCL_READABLE and/or
  // TCL_WRITABLE) and registers it in the interpreter. The channel works on
  // a duplicate, so the caller keeps its descriptor and closing either
  // leaves the other open. Returns null (logged) when the descriptor
  // cannot be duplicated.
  Tcl_Channel register_file_channel(ClientData fd, int mask);
  // Closes a channel made by register_file_channel (with its file events).
  void unregister_channel(Tcl_Channel chan);

  // Runs Tcl events (file events, timers, idle callbacks) until the
  // "exit_event_loop" command runs, exit_event_loop() or request_exit() is
  // called.
  void event_loop();
  // The same, ending also once stop (not owned) is pending, which the
  // loop does not consume: with App::new_stop_notifier() the loop ends
  // when the program is asked to stop, even if that happened before.
  void event_loop(Notifier* stop);
  // Ends the running event_loop() after the current event.
  void exit_event_loop() { loop_done_ = true; }
  // The same from any thread: wakes the interpreter's thread through a
  // pipe. Safe to call before event_loop() starts (it then returns at
  // once).
  void request_exit();

  // True on the interpreter's thread.
  bool on_interp_thread() const { return pthread_equal(pthread_self(), thread_) != 0; }

 private:
  TclCommandInterp();
  ~TclCommandInterp();

  static int dispatch(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]);
  static void command_deleted(ClientData data);
  static void wake_readable(ClientData data, int mask);
  static void stop_readable(ClientData data, int mask);

  static TclCommandInterp* instance_;

  Tcl_Interp* interp_;
  const pthread_t thread_;
  std::map<std::string, TclCommand*> commands_;  // full name -> command
  std::unique_ptr<Notifier> wake_;
  std::atomic<bool> exit_requested_;
  bool loop_done_;
  bool in_loop_ = false;
};

}  // namespace nubix

#endif  // NUBIX_TCLCMD_TCLCOMMANDINTERP_H
