// nubixctl: the operator's client of a program's console (TclConsole).
//
//   nubixctl [-t <token file>] <socket> [command words...]
//
// <socket> is the path of the console's Unix-domain socket, or
// 127.0.0.1:<port> / localhost:<port> for a TCP console, which needs the
// token file. With command words, they are joined with spaces into one
// command (quote a Tcl command with spaces as one word, as for ssh), which
// runs once: its result goes to standard output and the exit status is 0,
// or its error goes to standard error and the status is 1. Without them,
// commands are read from standard input, one per line (a command may run
// over several lines), and every reply is printed as it comes; the status
// is 1 when any command failed. Status 2: the console could not be reached
// or closed the connection before answering.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nubix/tclcmd/ConsoleProtocol.h"

namespace {

const char* g_prog = "nubixctl";

void usage() {
  fprintf(stderr, "usage: %s [-t <token file>] <socket> [command...]\n", g_prog);
  exit(2);
}

bool write_all(int fd, const char* p, size_t len) {
  while (len > 0) {
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOTSOCK) n = write(fd, p, len);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

void put(FILE* f, const std::string& text) {
  fwrite(text.data(), 1, text.size(), f);
  if (!text.empty() && text.back() != '\n') fputc('\n', f);
  fflush(f);
}

// "127.0.0.1:<port>" or "localhost:<port>": the port; 0 otherwise.
int tcp_port_of(const char* where) {
  const char* colon = strrchr(where, ':');
  if (colon == nullptr || strchr(where, '/') != nullptr) return 0;
  std::string host(where, static_cast<size_t>(colon - where));
  if (host != "127.0.0.1" && host != "localhost") return 0;
  char* end = nullptr;
  long port = strtol(colon + 1, &end, 10);
  if (*end != '\0' || port <= 0 || port > 65535) return 0;
  return static_cast<int>(port);
}

int connect_console(const char* where) {
  int port = tcp_port_of(where);
  int fd;
  if (port != 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      fprintf(stderr, "%s: connect to %s: %s\n", g_prog, where, strerror(errno));
      exit(2);
    }
    return fd;
  }
  sockaddr_un sa;
  memset(&sa, 0, sizeof(sa));
  sa.sun_family = AF_UNIX;
  if (strlen(where) >= sizeof(sa.sun_path)) {
    fprintf(stderr, "%s: socket path too long: %s\n", g_prog, where);
    exit(2);
  }
  strcpy(sa.sun_path, where);
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    fprintf(stderr, "%s: connect to %s: %s\n", g_prog, where, strerror(errno));
    exit(2);
  }
  return fd;
}

std::string read_token(const char* path) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) {
    fprintf(stderr, "%s: %s: %s\n", g_prog, path, strerror(errno));
    exit(2);
  }
  char buf[nubix::ConsoleProtocol::MAX_TOKEN + 2];
  size_t n = fread(buf, 1, sizeof(buf), f);
  fclose(f);
  std::string token(buf, n);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  return token;
}

// Prints the replies received so far; counts them and the failed ones.
// Returns false when the bytes are not console replies.
bool print_replies(nubix::ConsoleReplyParser* parser, int* replies, int* failures) {
  bool ok;
  std::string text;
  int r;
  while ((r = parser->next(&ok, &text)) == 1) {
    ++*replies;
    if (ok) {
      put(stdout, text);
    } else {
      ++*failures;
      fputs("error: ", stderr);
      put(stderr, text);
    }
  }
  return r == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* token_file = nullptr;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    }
    if (strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
      token_file = argv[++i];
    } else {
      usage();
    }
  }
  if (i >= argc) usage();
  const char* where = argv[i++];
  if (tcp_port_of(where) != 0 && token_file == nullptr) {
    fprintf(stderr, "%s: a TCP console needs -t <token file>\n", g_prog);
    return 2;
  }
  std::string token;
  if (token_file != nullptr) token = read_token(token_file);
  int fd = connect_console(where);
  if (!token.empty() && !write_all(fd, (token + "\n").data(), token.size() + 1)) {
    fprintf(stderr, "%s: %s: %s\n", g_prog, where, strerror(errno));
    return 2;
  }

  bool one_command = i < argc;
  if (one_command) {
    std::string cmd;
    for (; i < argc; ++i) {
      if (!cmd.empty()) cmd += ' ';
      cmd += argv[i];
    }
    cmd += '\n';
    if (!write_all(fd, cmd.data(), cmd.size())) {
      fprintf(stderr, "%s: %s: %s\n", g_prog, where, strerror(errno));
      return 2;
    }
    shutdown(fd, SHUT_WR);
  }

  bool interactive = !one_command && isatty(STDIN_FILENO);
  bool stdin_open = !one_command;
  nubix::ConsoleReplyParser parser;
  int replies = 0, failures = 0;
  bool sent = one_command;
  if (interactive) {
    fputs("% ", stdout);
    fflush(stdout);
  }
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    int n = poll(p, stdin_open ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (stdin_open && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[65536];
      ssize_t got = read(STDIN_FILENO, buf, sizeof(buf));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        stdin_open = false;
        shutdown(fd, SHUT_WR);
      } else if (!write_all(fd, buf, static_cast<size_t>(got))) {
        stdin_open = false;
      } else {
        sent = true;
      }
    }
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[65536];
      ssize_t got = read(fd, buf, sizeof(buf));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      parser.feed(buf, static_cast<size_t>(got));
      int before = replies;
      if (!print_replies(&parser, &replies, &failures)) {
        fprintf(stderr, "%s: %s does not speak the console protocol\n", g_prog, where);
        return 2;
      }
      if (interactive && replies != before && stdin_open) {
        fputs("% ", stdout);
        fflush(stdout);
      }
      if (one_command && replies > 0) break;
    }
  }
  close(fd);
  if ((replies == 0 && sent) || parser.pending() > 0) {
    fprintf(stderr, "%s: the console closed the connection without a reply\n", g_prog);
    return 2;
  }
  return failures > 0 ? 1 : 0;
}
