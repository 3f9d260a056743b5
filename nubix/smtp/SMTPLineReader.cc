#include "nubix/smtp/SMTPLineReader.h"

#include <string.h>

#include "nubix/io/IOClient.h"

namespace nubix {

SMTPLineReader::SMTPLineReader(IOClient* io)
    : io_(io),
      buf_(READ_CHUNK),
      start_(0),
      end_(0),
      scanned_(0),
      dropped_cr_(false),
      bytes_read_(0) {}

bool SMTPLineReader::line_buffered() const {
  return memchr(buf_.data() + start_ + scanned_, '\n', end_ - start_ - scanned_) != nullptr;
}

int SMTPLineReader::read_line(std::string* line, size_t max_len, int timeout_ms,
                              unsigned int* flags,
                              const std::chrono::steady_clock::time_point* deadline) {
  bool dropping = false;  // the line went over max_len: read on to its end
  if (start_ == end_ && buf_.size() > 4 * READ_CHUNK) {
    // A long data line made the buffer grow: give the memory back.
    std::vector<char>(READ_CHUNK).swap(buf_);
    start_ = end_ = scanned_ = 0;
  }
  for (;;) {
    char* base = buf_.data() + start_;
    size_t avail = end_ - start_;
    char* lf = static_cast<char*>(memchr(base + scanned_, '\n', avail - scanned_));
    if (lf != nullptr) {
      size_t len = static_cast<size_t>(lf - base);
      size_t consumed = len + 1;
      unsigned int f = 0;
      if (len > 0 ? base[len - 1] == '\r' : (dropping && dropped_cr_)) {
        if (len > 0) --len;
      } else {
        f |= BARE_LF;
      }
      start_ += consumed;
      scanned_ = 0;
      if (start_ == end_) start_ = end_ = 0;
      if (dropping || len > max_len) {
        line->clear();
        *flags = f;
        return TOO_LONG;
      }
      line->assign(base, len);
      if (memchr(line->data(), '\0', len) != nullptr) f |= HAS_NUL;
      if (memchr(line->data(), '\r', len) != nullptr) f |= BARE_CR;
      *flags = f;
      return LINE;
    }
    scanned_ = avail;
    if (avail > max_len + 1) {
      // No line end within the limit (its CR may be the last byte): drop
      // what is buffered and look for the end in what follows.
      dropping = true;
      dropped_cr_ = base[avail - 1] == '\r';
      start_ = end_ = scanned_ = 0;
      avail = 0;
    }
    // Room for the next read: move the partial line to the front, and grow
    // while a line within the limit does not fit.
    if (start_ > 0) {
      memmove(buf_.data(), buf_.data() + start_, avail);
      start_ = 0;
      end_ = avail;
    }
    if (buf_.size() - end_ < READ_CHUNK / 2) buf_.resize(buf_.size() * 2);
    int wait_ms = timeout_ms;
    if (deadline != nullptr) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      *deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return IOTIMEOUT;
      if (wait_ms < 0 || left < wait_ms) wait_ms = static_cast<int>(left);
    }
    int cc = io_->timeout_read(buf_.data() + end_, buf_.size() - end_, wait_ms);
    if (cc <= 0) return cc;
    end_ += static_cast<size_t>(cc);
    bytes_read_ += static_cast<size_t>(cc);
  }
}

}  // namespace nubix
