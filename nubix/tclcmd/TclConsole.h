// The operator's console of a program: serves the commands of the
// process's TclCommandInterp over a Unix-domain socket, over TCP on
// 127.0.0.1 (with a token), and over a terminal. Every command a client
// sends is evaluated in the interpreter and answered to that client alone,
// in the format of ConsoleProtocol.h (a terminal gets plain text and a
// prompt instead).
//
// A console runs arbitrary Tcl in the program (Tcl's exec included), so it
// never listens on a network address: the Unix socket is created with mode
// 0600 (only the program's user, and root, can connect), and a TCP
// listener binds 127.0.0.1 only and admits a connection only after it has
// sent the contents of a token file that only that user can read.
//
// Clients are served by the interpreter's event loop (TclCommandInterp::
// event_loop or any Tcl event processing); nothing blocks on a client. A
// client that disconnects, stalls, or sends junk affects only itself: a
// pending command longer than ConsoleProtocol::MAX_COMMAND closes that
// connection, and a client that does not read its replies is not read
// from until it does.
//
// Ownership: the console owns its listening sockets, its connections and
// the socket file it created (removed when the console dies). It does not
// own the interpreter or a terminal's descriptors. Threads: create, use and
// destroy it on the interpreter's thread.
#ifndef NUBIX_TCLCMD_TCLCONSOLE_H
#define NUBIX_TCLCMD_TCLCONSOLE_H

#include <sys/types.h>
#include <tcl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "nubix/debug/Logger.h"

namespace nubix {

class TclCommandInterp;

class TclConsole : public Logger {
 public:
  // At most this many socket clients at once; further ones are closed at
  // once (and logged).
  static constexpr size_t MAX_CLIENTS = 64;

  TclConsole();
  ~TclConsole();

  TclConsole(const TclConsole&) = delete;
  TclConsole& operator=(const TclConsole&) = delete;

  // Listens on a Unix-domain socket at path, created with mode 0600. A
  // stale socket file left by an earlier run is replaced; a path where
  // something else lives, or where another process listens, is refused.
  // Returns 0, or -1 (logged).
  int listen_unix(const char* path);

  // Listens on 127.0.0.1:port (0: any free port, see tcp_port()). The
  // token is read once, now, from token_file, which must be a regular file
  // of the program's user that no one else may read or write (mode 0600 or
  // stricter) and hold a non-empty token (a trailing line end is not part
  // of it). Returns 0, or -1 (logged) when the file does not qualify or
  // the port cannot be bound.
  int listen_tcp(u_int16_t port, const char* token_file);
  // The TCP port listened on, 0 when none.
  u_int16_t tcp_port() const { return tcp_port_; }
  // How long a TCP client may take to send its token before it is closed
  // (ConsoleProtocol::AUTH_TIMEOUT_MS unless set); for later connections.
  void set_auth_timeout_ms(int ms) { auth_timeout_ms_ = ms; }

  // Serves a terminal: reads commands from in_fd, writes results to
  // out_fd with a "% " prompt ("> " while a command continues). Returns 0,
  // or -1 when in_fd is not a terminal or a terminal is served already.
  // At the end of the terminal's input it stops serving it.
  int serve_terminal(int in_fd = STDIN_FILENO, int out_fd = STDOUT_FILENO);

  // Socket clients connected now.
  size_t num_clients() const;

 private:
  struct Listener;
  struct Session;

  static void listener_event(ClientData data, int mask);
  static void session_event(ClientData data, int mask);
  static void auth_expired(ClientData data);

  int add_listener(int fd, bool tcp);
  void accept_clients(Listener* l);
  void on_readable(Session* s);
  static size_t first_command(const char* text, size_t len);
  void process(Session* s);
  bool take_token(Session* s);
  void evaluate(Session* s, const char* cmd, size_t len);
  void reply(Session* s, bool ok, const char* text, size_t len);
  void flush(Session* s);
  void update_handler(Session* s);
  void kill(Session* s, const char* why);
  void reap(Session* s);

  TclCommandInterp* const interp_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<std::unique_ptr<Session>> sessions_;
  std::string token_;
  u_int16_t tcp_port_;
  int auth_timeout_ms_;
  bool terminal_;
};

}  // namespace nubix

#endif  // NUBIX_TCLCMD_TCLCONSOLE_H
