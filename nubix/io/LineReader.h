// Reads lines from any IOClient through a buffer of its own. A line ends
// at "\r\n" (EOL_CRLF: a lone "\n" or "\r" is part of the line, as line
// protocols on the wire require) or at "\n" (EOL_LF: a "\r" just before
// it is dropped too). Lines longer than the limit are refused without
// being kept: memory stays bounded by the limit whatever a peer sends.
//
// Bytes that arrive after a line stay in the buffer for the next call, so
// a peer may send several commands at once (pipelining); buffered() and
// consume() give them to a caller that switches to another way of reading
// (a message body, say).
//
// The reader does not own the client, which must outlive it. One thread
// at a time, like the client; a blocked read_line() is woken through the
// client's notifier and returns IOINTR.
#ifndef NUBIX_IO_LINEREADER_H
#define NUBIX_IO_LINEREADER_H

#include <cstddef>
#include <string>

#include "nubix/io/IOClient.h"

namespace nubix {

class LineReader {
 public:
  typedef enum {
    EOL_CRLF = 0,
    EOL_LF = 1,
  } eol_t;

  // read_line()'s result for a line longer than max_line (its end not
  // counted). The rest of that line is skipped by the next call.
  static constexpr int LINE_TOO_LONG = -10;

  LineReader(IOClient* client, size_t max_line, eol_t eol);

  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads the next line into *line, without its end. Returns the number
  // of bytes the line took on the wire (its end included, so always
  // positive); IOEOF (0) when the stream ended (an unfinished last line
  // stays in buffered()); LINE_TOO_LONG; or the client's IOTIMEOUT, IOINTR
  // or IOERROR. timeout_ms (negative: no limit) covers the whole call.
  int read_line(std::string* line, int timeout_ms = -1);

  // Bytes received after the last line returned.
  size_t buffered() const { return buf_.size() - pos_; }
  const char* buffered_data() const { return buf_.data() + pos_; }
  // Drops the first n buffered bytes (n <= buffered()).
  void consume(size_t n);

  size_t max_line() const { return max_line_; }

 private:
  // Index of the first byte of the line end in buf_ from pos_ on (and its
  // length in *eol_len), or npos.
  size_t find_eol(size_t from, size_t* eol_len) const;

  IOClient* const client_;
  const size_t max_line_;
  const eol_t eol_;
  std::string buf_;
  size_t pos_;
  size_t scanned_;     // bytes from pos_ on known to hold no line end
  bool skipping_;      // dropping the rest of an over-long line
};

}  // namespace nubix

#endif  // NUBIX_IO_LINEREADER_H
