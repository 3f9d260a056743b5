// The console's wire format over a socket (TclConsole serves it, nubixctl
// and the tests speak it). Written down once here.
//
// Client to server: Tcl text, one command per line; a command whose braces,
// brackets or quotes are still open at a line end continues on the next
// line. Over TCP the first line is the token (the contents of the token
// file); a connection whose first line is anything else is closed without
// a reply.
//
// Server to client, one reply per command, in order:
//   <status> " " <length> "\n" <text> "\n"
// status is "ok" (the result follows) or "error" (the error message
// follows); length is the decimal byte count of text, which may contain
// any bytes, line ends included.
//
// A pending command longer than MAX_COMMAND bytes gets an error reply and
// the connection is closed. Header-only and free of Tcl so that small
// clients can use it; not thread-safe (one parser per connection).
#ifndef NUBIX_TCLCMD_CONSOLEPROTOCOL_H
#define NUBIX_TCLCMD_CONSOLEPROTOCOL_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace nubix {

struct ConsoleProtocol {
  static constexpr const char* OK = "ok";
  static constexpr const char* ERROR = "error";
  static constexpr size_t MAX_COMMAND = 1 << 20;
  static constexpr size_t MAX_TOKEN = 4096;
  // An unauthenticated TCP connection is closed after this long.
  static constexpr int AUTH_TIMEOUT_MS = 10000;
  // Longest header: "error " + 20 digits + "\n".
  static constexpr size_t MAX_HEADER = 32;

  // Appends one reply to out.
  static void append_reply(std::string* out, bool ok, const char* text, size_t len) {
    char head[MAX_HEADER];
    int n = snprintf(head, sizeof(head), "%s %zu\n", ok ? OK : ERROR, len);
    out->append(head, static_cast<size_t>(n));
    out->append(text, len);
    out->push_back('\n');
  }
};

// Splits the bytes a client receives into replies.
class ConsoleReplyParser {
 public:
  void feed(const char* data, size_t len) { buf_.append(data, len); }

  // 1: a reply was taken (*ok, *text set); 0: more bytes are needed;
  // -1: the bytes are not in the reply format.
  int next(bool* ok, std::string* text) {
    size_t nl = buf_.find('\n', pos_);
    if (nl == std::string::npos) {
      return buf_.size() - pos_ > ConsoleProtocol::MAX_HEADER ? -1 : 0;
    }
    const char* head = buf_.c_str() + pos_;
    size_t skip;
    if (strncmp(head, "ok ", 3) == 0) {
      *ok = true;
      skip = 3;
    } else if (strncmp(head, "error ", 6) == 0) {
      *ok = false;
      skip = 6;
    } else {
      return -1;
    }
    if (head[skip] < '0' || head[skip] > '9') return -1;
    char* end = nullptr;
    unsigned long long len = strtoull(head + skip, &end, 10);
    if (end != buf_.c_str() + nl || len > (1ULL << 48)) return -1;
    if (buf_.size() - (nl + 1) < len + 1) return 0;
    if (buf_[nl + 1 + len] != '\n') return -1;
    text->assign(buf_, nl + 1, len);
    pos_ = nl + 1 + len + 1;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    return 1;
  }

  // Bytes received but not yet part of a whole reply.
  size_t pending() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace nubix

#endif  // NUBIX_TCLCMD_CONSOLEPROTOCOL_H
