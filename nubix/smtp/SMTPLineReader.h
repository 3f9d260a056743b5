// Reads the lines of an SMTP conversation from an I/O client, through a
// buffer of its own so that pipelined commands arrive as separate lines.
//
// Line ends: a line ends at LF. A line that ended in CRLF is the normal
// case; one that ended in a bare LF is still returned as a line, flagged
// BARE_LF, so that the caller refuses it (the engine never treats a bare
// LF as the end of a line of the conversation: a lone "\n.\n" cannot end
// a message). A line holding a CR that is not the one before its LF is
// flagged BARE_CR, and one holding a NUL byte HAS_NUL.
//
// Owns its buffer, not the client (which must outlive the reader). One
// thread at a time.
#ifndef NUBIX_SMTP_SMTPLINEREADER_H
#define NUBIX_SMTP_SMTPLINEREADER_H

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace nubix {

class IOClient;

class SMTPLineReader {
 public:
  enum flags_t {
    BARE_LF = 1 << 0,
    HAS_NUL = 1 << 1,
    BARE_CR = 1 << 2,
  };

  // A line was longer than the limit given; the whole of it was read and
  // dropped (its flags tell only whether it ended in a bare LF). The other results are those of IOClient (IOEOF, IOERROR,
  // IOTIMEOUT, IOINTR), and 1 for a line.
  static const int LINE = 1;
  static const int TOO_LONG = -100;

  explicit SMTPLineReader(IOClient* io);

  // Reads the next line into *line, without its line end. max_len bounds
  // the line without its end; timeout_ms bounds each wait for more input
  // (negative: no limit), and a deadline, when given, the whole call (a
  // peer that trickles bytes cannot stretch it). *flags gets the flags_t
  // bits of the line. At end of stream a last line without a line end is
  // not returned.
  int read_line(std::string* line, size_t max_len, int timeout_ms, unsigned int* flags,
                const std::chrono::steady_clock::time_point* deadline = nullptr);

  // True when a complete line is already buffered: the next read_line()
  // returns without waiting.
  bool line_buffered() const;

  // Bytes read from the client so far.
  size_t bytes_read() const { return bytes_read_; }

 private:
  static const size_t READ_CHUNK = 16 * 1024;

  IOClient* const io_;
  std::vector<char> buf_;
  size_t start_;    // first unconsumed byte
  size_t end_;      // end of the buffered bytes
  size_t scanned_;  // bytes from start_ known to hold no LF
  bool dropped_cr_; // the last byte dropped of an over-long line was CR
  size_t bytes_read_;
};

}  // namespace nubix

#endif  // NUBIX_SMTP_SMTPLINEREADER_H
