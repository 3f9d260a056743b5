#include "nubix/tclcmd/TclConsole.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "nubix/io/IPListener.h"
#include "nubix/io/UnixListener.h"
#include "nubix/tclcmd/ConsoleProtocol.h"
#include "nubix/tclcmd/TclCommandInterp.h"

namespace nubix {

namespace {

// A client is not read from while this much of its output waits.
const size_t MAX_UNSENT = 1 << 20;
const size_t READ_CHUNK = 65536;

bool blank(const std::string& s) {
  return s.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Compares without an early exit, so that the time taken tells nothing
// about how much of a guess was right.
bool same_secret(const char* a, size_t alen, const std::string& b) {
  unsigned char diff = alen == b.size() ? 0 : 1;
  for (size_t i = 0; i < b.size(); ++i) {
    diff |= static_cast<unsigned char>(b[i] ^ (i < alen ? a[i] : 0));
  }
  return diff == 0;
}

}  // namespace

struct TclConsole::Listener {
  TclConsole* console;
  int fd;
  bool tcp;
  std::unique_ptr<IPListener> ip;             // the TCP listener, which owns fd
  std::unique_ptr<UnixListener> unix_socket;  // or the Unix one, which owns fd
};

struct TclConsole::Session {
  enum kind_t { UNIX, TCP, TERMINAL };

  TclConsole* console;
  kind_t kind;
  int in_fd;
  int out_fd;
  bool authed;
  std::string in;       // received, not yet split into lines
  size_t in_pos = 0;    // first byte of in not yet taken
  std::string out;      // replies not yet sent
  size_t out_pos = 0;
  bool busy = false;    // its command is being evaluated
  bool dead = false;    // closed; freed once not busy
  bool eof = false;     // the client sent its last byte
  bool close_after_flush = false;
  Tcl_TimerToken auth_timer = nullptr;
  std::unique_ptr<IPClient> conn;  // a TCP client's socket, which owns in_fd
};

TclConsole::TclConsole()
    : Logger("TclConsole", "/command/console"),
      interp_(TclCommandInterp::instance()),
      tcp_port_(0),
      auth_timeout_ms_(ConsoleProtocol::AUTH_TIMEOUT_MS),
      terminal_(false) {}

TclConsole::~TclConsole() {
  for (auto& s : sessions_) {
    ASSERTF(!s->busy, "console destroyed by one of its own commands");
    if (!s->dead) kill(s.get(), nullptr);
  }
  sessions_.clear();
  // The Unix listener removes its socket file only while it is still ours.
  for (auto& l : listeners_) Tcl_DeleteFileHandler(l->fd);
  listeners_.clear();
}

int TclConsole::listen_unix(const char* path) {
  ASSERT(interp_->on_interp_thread());
  std::unique_ptr<UnixListener> ul(new UnixListener("/command/console/unix"));
  if (ul->listen(path, 16) != 0) return -1;
  if (log_enabled(LOG_INFO)) logf(LOG_INFO, "console listening on %s", path);
  int ret = add_listener(ul->fd(), false);
  listeners_.back()->unix_socket = std::move(ul);
  return ret;
}

int TclConsole::listen_tcp(u_int16_t port, const char* token_file) {
  ASSERT(interp_->on_interp_thread());
  if (token_file == nullptr) {
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "a TCP console needs a token file");
    return -1;
  }
  int tfd = open(token_file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (tfd < 0) {
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "open %s: %s", token_file, strerror(errno));
    return -1;
  }
  struct stat st;
  std::string token;
  const char* problem = nullptr;
  if (fstat(tfd, &st) != 0) {
    problem = strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if (st.st_uid != geteuid()) {
    problem = "not owned by the program's user";
  } else if ((st.st_mode & 077) != 0) {
    problem = "readable or writable by others (mode must be 0600)";
  } else if (st.st_size > static_cast<off_t>(ConsoleProtocol::MAX_TOKEN) + 2) {
    problem = "too long for a token";
  } else {
    char buf[ConsoleProtocol::MAX_TOKEN + 3];
    ssize_t n = read(tfd, buf, sizeof(buf));
    if (n < 0) {
      problem = strerror(errno);
    } else {
      token.assign(buf, static_cast<size_t>(n));
      while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
      if (token.empty()) problem = "empty";
      if (token.size() > ConsoleProtocol::MAX_TOKEN) problem = "too long for a token";
      if (token.find('\n') != std::string::npos) problem = "more than one line";
    }
  }
  close(tfd);
  if (problem != nullptr) {
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "token file %s: %s", token_file, problem);
    return -1;
  }

  std::unique_ptr<IPListener> ip(new IPListener("/command/console/tcp"));
  if (ip->listen(htonl(INADDR_LOOPBACK), port, 16) != 0) {
    if (log_enabled(LOG_ERR)) {
      logf(LOG_ERR, "console on 127.0.0.1:%u: %s", static_cast<unsigned>(port), strerror(errno));
    }
    return -1;
  }
  token_ = token;
  tcp_port_ = ip->local_port();
  if (log_enabled(LOG_INFO)) {
    logf(LOG_INFO, "console listening on 127.0.0.1:%u", static_cast<unsigned>(tcp_port_));
  }
  int ret = add_listener(ip->fd(), true);
  listeners_.back()->ip = std::move(ip);
  return ret;
}

int TclConsole::add_listener(int fd, bool tcp) {
  Listener* l = new Listener{this, fd, tcp, nullptr, nullptr};
  listeners_.emplace_back(l);
  Tcl_CreateFileHandler(fd, TCL_READABLE, listener_event, l);
  return 0;
}

int TclConsole::serve_terminal(int in_fd, int out_fd) {
  ASSERT(interp_->on_interp_thread());
  if (terminal_ || !isatty(in_fd)) return -1;
  Session* s = new Session();
  s->console = this;
  s->kind = Session::TERMINAL;
  s->in_fd = in_fd;
  s->out_fd = out_fd;
  s->authed = true;
  sessions_.emplace_back(s);
  terminal_ = true;
  s->out = "% ";
  flush(s);
  update_handler(s);
  return 0;
}

size_t TclConsole::num_clients() const {
  size_t n = 0;
  for (const auto& s : sessions_) {
    if (!s->dead && s->kind != Session::TERMINAL) ++n;
  }
  return n;
}

void TclConsole::listener_event(ClientData data, int mask) {
  (void)mask;
  Listener* l = static_cast<Listener*>(data);
  l->console->accept_clients(l);
}

void TclConsole::accept_clients(Listener* l) {
  for (int i = 0; i < 16; ++i) {
    int fd = -1;
    std::unique_ptr<IPClient> conn;
    if (l->ip) {
      // Only what is pending: the event loop must not wait here.
      IPClient* c = nullptr;
      if (l->ip->accept(&c, 0) != 0) return;
      conn.reset(c);
      if (conn->set_nonblocking(true) != 0) continue;
      fd = conn->fd();
    } else {
      // The listener logs a failure itself.
      if (l->unix_socket->accept(&fd, 0, true) != 0) return;
    }
    if (num_clients() >= MAX_CLIENTS) {
      if (log_enabled(LOG_WARN)) logf(LOG_WARN, "console client refused: too many clients");
      if (!conn) close(fd);
      continue;
    }
    Session* s = new Session();
    s->conn = std::move(conn);
    s->console = this;
    s->kind = l->tcp ? Session::TCP : Session::UNIX;
    s->in_fd = fd;
    s->out_fd = fd;
    s->authed = !l->tcp;
    sessions_.emplace_back(s);
    if (l->tcp) {
      s->auth_timer = Tcl_CreateTimerHandler(auth_timeout_ms_, auth_expired, s);
    }
    update_handler(s);
    if (log_enabled(LOG_INFO)) {
      logf(LOG_INFO, "console client %d connected (%s)", fd, l->tcp ? "tcp" : "unix");
    }
  }
}

void TclConsole::session_event(ClientData data, int mask) {
  Session* s = static_cast<Session*>(data);
  TclConsole* c = s->console;
  if ((mask & TCL_WRITABLE) != 0 && !s->dead) {
    c->flush(s);
    // A client that had stalled may have complete commands waiting.
    if (!s->dead && !s->busy && s->in_pos < s->in.size()) {
      c->process(s);
      if (!s->dead) c->update_handler(s);
    }
  }
  if ((mask & TCL_READABLE) != 0 && !s->dead) c->on_readable(s);
  c->reap(s);
}

void TclConsole::auth_expired(ClientData data) {
  Session* s = static_cast<Session*>(data);
  s->auth_timer = nullptr;
  TclConsole* c = s->console;
  c->kill(s, "no token in time");
  c->reap(s);
}

void TclConsole::on_readable(Session* s) {
  char buf[READ_CHUNK];
  ssize_t n = read(s->in_fd, buf, sizeof(buf));
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    kill(s, strerror(errno));
    return;
  }
  if (n == 0) {
    s->eof = true;
    // The last line may lack its line end.
    if (s->in_pos < s->in.size() && s->in.back() != '\n') s->in.push_back('\n');
  } else {
    s->in.append(buf, static_cast<size_t>(n));
  }
  process(s);
  if (!s->dead) update_handler(s);
}

// The length of the first command in text, which holds whole lines: the
// Tcl commands up to the first one that a line end terminates (so that
// "a; b" on one line is one command, and a brace left open continues on
// the next line). 0 when the text ends inside a command. Text with a
// syntax error ends at the line end after the error; evaluating it
// reports the error.
size_t TclConsole::first_command(const char* text, size_t len) {
  size_t p = 0;
  while (p < len) {
    Tcl_Parse parse;
    int rc = Tcl_ParseCommand(nullptr, text + p, static_cast<int>(len - p), 0, &parse);
    if (rc != TCL_OK) {
      bool incomplete = parse.incomplete != 0;
      size_t at = p;
      if (parse.term != nullptr && parse.term >= text + p && parse.term < text + len) {
        at = static_cast<size_t>(parse.term - text);
      }
      Tcl_FreeParse(&parse);
      if (incomplete) return 0;
      const void* nl = memchr(text + at, '\n', len - at);
      return nl == nullptr ? len : static_cast<size_t>(static_cast<const char*>(nl) - text) + 1;
    }
    size_t next = static_cast<size_t>(parse.commandStart + parse.commandSize - text);
    Tcl_FreeParse(&parse);
    if (next <= p) return len;  // no progress: take the rest
    p = next;
    if (text[p - 1] == '\n') return p;
  }
  return len;
}

// Evaluates the commands received, one at a time, until the input runs
// out, the session waits for its output to drain, or a command is being
// evaluated (a nested event loop). Only whole lines are looked at; each
// call parses the unfinished command once, so a long command costs time in
// proportion to its length per read.
void TclConsole::process(Session* s) {
  while (!s->busy && !s->dead && !s->close_after_flush) {
    if (!s->authed) {
      if (!take_token(s)) return;
      continue;
    }
    if (s->out.size() - s->out_pos > MAX_UNSENT) return;
    const char* base = s->in.data() + s->in_pos;
    size_t avail = s->in.size() - s->in_pos;
    const void* last_nl = avail == 0 ? nullptr : memrchr(base, '\n', avail);
    size_t lines = last_nl == nullptr ? 0 : static_cast<const char*>(last_nl) - base + 1;
    size_t len = lines == 0 ? 0 : first_command(base, lines);
    if (len == 0) {
      if (avail > ConsoleProtocol::MAX_COMMAND) {
        char msg[80];
        int n = snprintf(msg, sizeof(msg), "command longer than %zu bytes",
                         ConsoleProtocol::MAX_COMMAND);
        s->close_after_flush = true;
        reply(s, false, msg, static_cast<size_t>(n));
        return;
      }
      if (s->kind == Session::TERMINAL && lines > 0 && !s->eof) {
        s->out += "> ";
        flush(s);
      }
      break;
    }
    std::string cmd(base, len);
    s->in_pos += len;
    if (memchr(cmd.data(), '\0', cmd.size()) != nullptr) {
      static const char msg[] = "command contains a NUL byte";
      reply(s, false, msg, sizeof(msg) - 1);
    } else if (blank(cmd)) {
      if (s->kind == Session::TERMINAL) {
        s->out += "% ";
        flush(s);
      }
    } else {
      evaluate(s, cmd.data(), cmd.size());
    }
  }
  if (s->in_pos == s->in.size()) {
    s->in.clear();
    s->in_pos = 0;
  } else if (s->in_pos > READ_CHUNK) {
    s->in.erase(0, s->in_pos);
    s->in_pos = 0;
  }
  if (s->eof && !s->busy && !s->dead && !s->close_after_flush &&
      s->out.size() - s->out_pos <= MAX_UNSENT) {
    // All input is in; what is left is an unfinished command.
    if (!blank(s->in.substr(s->in_pos))) {
      static const char msg[] = "incomplete command at the end of the input";
      reply(s, false, msg, sizeof(msg) - 1);
    }
    s->in.clear();
    s->in_pos = 0;
    s->close_after_flush = true;
    flush(s);
  }
}

// The first line of a TCP client: the token, or the connection ends.
bool TclConsole::take_token(Session* s) {
  size_t nl = s->in.find('\n', s->in_pos);
  if (nl == std::string::npos) {
    if (s->in.size() - s->in_pos > ConsoleProtocol::MAX_TOKEN + 1 || s->eof) {
      kill(s, "no token");
    }
    return false;
  }
  size_t len = nl - s->in_pos;
  if (len > 0 && s->in[nl - 1] == '\r') --len;
  bool good = same_secret(s->in.data() + s->in_pos, len, token_);
  s->in_pos = nl + 1;
  if (!good) {
    kill(s, "wrong token");
    return false;
  }
  s->authed = true;
  if (s->auth_timer != nullptr) {
    Tcl_DeleteTimerHandler(s->auth_timer);
    s->auth_timer = nullptr;
  }
  return true;
}

void TclConsole::evaluate(Session* s, const char* cmd, size_t len) {
  Tcl_Interp* interp = interp_->interp();
  s->busy = true;
  update_handler(s);
  // The command may run while another one waits in a nested event loop
  // (vwait, update); that one's result must survive this one.
  Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
  int code = Tcl_EvalEx(interp, cmd, static_cast<int>(len), TCL_EVAL_GLOBAL);
  int rlen = 0;
  const char* res = Tcl_GetStringFromObj(Tcl_GetObjResult(interp), &rlen);
  bool ok = code == TCL_OK || code == TCL_RETURN;
  if (!s->dead) {
    if (!ok && code != TCL_ERROR && rlen == 0) {
      char msg[64];
      int n = snprintf(msg, sizeof(msg), "command ended with code %d", code);
      reply(s, false, msg, static_cast<size_t>(n));
    } else {
      reply(s, ok, res, static_cast<size_t>(rlen));
    }
  }
  Tcl_RestoreInterpState(interp, saved);
  s->busy = false;
}

void TclConsole::reply(Session* s, bool ok, const char* text, size_t len) {
  if (s->kind == Session::TERMINAL) {
    if (!ok) s->out += "error: ";
    s->out.append(text, len);
    if (len > 0 || !ok) s->out += '\n';
    s->out += "% ";
  } else {
    ConsoleProtocol::append_reply(&s->out, ok, text, len);
  }
  flush(s);
}

void TclConsole::flush(Session* s) {
  while (s->out_pos < s->out.size() && !s->dead) {
    const char* p = s->out.data() + s->out_pos;
    size_t left = s->out.size() - s->out_pos;
    ssize_t n = s->kind == Session::TERMINAL ? write(s->out_fd, p, left)
                                             : send(s->out_fd, p, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      kill(s, strerror(errno));
      return;
    }
    s->out_pos += static_cast<size_t>(n);
  }
  if (s->out_pos == s->out.size()) {
    s->out.clear();
    s->out_pos = 0;
    if (s->close_after_flush) {
      kill(s, nullptr);
      return;
    }
  } else if (s->out_pos > MAX_UNSENT) {
    s->out.erase(0, s->out_pos);
    s->out_pos = 0;
  }
  if (!s->busy) update_handler(s);
}

// Reads while the session can take input; waits for writability while
// output is left.
void TclConsole::update_handler(Session* s) {
  if (s->dead) return;
  int mask = 0;
  bool unsent = s->out_pos < s->out.size();
  // Not read while its command runs (in a nested event loop), so that what
  // it sends meanwhile waits in the socket, not in memory.
  if (!s->busy && !s->eof && !s->close_after_flush && s->out.size() - s->out_pos <= MAX_UNSENT) {
    mask |= TCL_READABLE;
  }
  if (unsent && s->kind != Session::TERMINAL) mask |= TCL_WRITABLE;
  if (s->kind == Session::TERMINAL) {
    if (mask != 0) {
      Tcl_CreateFileHandler(s->in_fd, mask, session_event, s);
    } else {
      Tcl_DeleteFileHandler(s->in_fd);
    }
    return;
  }
  if (mask == 0) {
    if (s->busy) {
      // Its last command still runs (in a nested event loop); the reply
      // goes out when it is done.
      Tcl_DeleteFileHandler(s->in_fd);
      return;
    }
    // Nothing to wait for: an ended client whose replies are all out.
    kill(s, nullptr);
    return;
  }
  Tcl_CreateFileHandler(s->in_fd, mask, session_event, s);
}

void TclConsole::kill(Session* s, const char* why) {
  if (s->dead) return;
  s->dead = true;
  Tcl_DeleteFileHandler(s->in_fd);
  if (s->auth_timer != nullptr) {
    Tcl_DeleteTimerHandler(s->auth_timer);
    s->auth_timer = nullptr;
  }
  if (s->kind == Session::TERMINAL) {
    terminal_ = false;
    return;
  }
  if (s->conn) {
    s->conn.reset();
  } else {
    close(s->in_fd);
  }
  if (why != nullptr) {
    if (log_enabled(s->authed ? LOG_INFO : LOG_WARN)) {
      logf(s->authed ? LOG_INFO : LOG_WARN, "console client %d closed: %s", s->in_fd, why);
    }
  } else if (log_enabled(LOG_INFO)) {
    logf(LOG_INFO, "console client %d disconnected", s->in_fd);
  }
}

// Frees a closed session once no evaluation of it is under way.
void TclConsole::reap(Session* s) {
  if (!s->dead || s->busy) return;
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [s](const std::unique_ptr<Session>& p) { return p.get() == s; });
  if (it != sessions_.end()) sessions_.erase(it);
}

}  // namespace nubix
