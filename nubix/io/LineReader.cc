#include "nubix/io/LineReader.h"

#include <time.h>

#include <cstring>

#include "nubix/debug/Assert.h"

namespace nubix {

namespace {

const size_t READ_CHUNK = 4096;

long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

LineReader::LineReader(IOClient* client, size_t max_line, eol_t eol)
    : client_(client), max_line_(max_line), eol_(eol), pos_(0), scanned_(0), skipping_(false) {
  ASSERT(client != nullptr);
}

void LineReader::consume(size_t n) {
  ASSERT(n <= buffered());
  pos_ += n;
  scanned_ = 0;
}

size_t LineReader::find_eol(size_t from, size_t* eol_len) const {
  for (size_t i = from; i < buf_.size(); ++i) {
    if (buf_[i] != '\n') continue;
    if (i > pos_ && buf_[i - 1] == '\r') {
      *eol_len = 2;
      return i - 1;
    }
    if (eol_ == EOL_LF) {
      *eol_len = 1;
      return i;
    }
  }
  return std::string::npos;
}

int LineReader::read_line(std::string* line, int timeout_ms) {
  const long deadline = timeout_ms >= 0 ? now_ms() + timeout_ms : 0;
  for (;;) {
    // A "\r" at the end of what was scanned may pair with the next "\n".
    size_t from = pos_ + (scanned_ > 0 ? scanned_ - 1 : 0);
    size_t eol_len = 0;
    size_t eol = find_eol(from, &eol_len);
    if (eol != std::string::npos) {
      size_t len = eol - pos_;
      size_t taken = len + eol_len;
      bool was_skipping = skipping_;
      skipping_ = false;
      if (!was_skipping && len <= max_line_) line->assign(buf_, pos_, len);
      pos_ += taken;
      scanned_ = 0;
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
      }
      if (was_skipping) continue;  // the tail of a line already refused
      if (len > max_line_) return LINE_TOO_LONG;
      return static_cast<int>(taken);
    }
    scanned_ = buf_.size() - pos_;
    // No end in sight: past the limit (with room for a line end) the line
    // is refused and what came of it so far is dropped.
    if (scanned_ > max_line_ + 1) {
      bool report = !skipping_;
      char last = buf_.back();
      buf_.clear();
      pos_ = 0;
      // Keep a final "\r": it may begin the line end.
      if (last == '\r') buf_.push_back('\r');
      scanned_ = buf_.size();
      skipping_ = true;
      if (report) return LINE_TOO_LONG;
    }
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      long left = deadline - now_ms();
      if (left <= 0) return IOTIMEOUT;
      wait_ms = static_cast<int>(left);
    }
    size_t old = buf_.size();
    buf_.resize(old + READ_CHUNK);
    int n = wait_ms >= 0 ? client_->timeout_read(&buf_[old], READ_CHUNK, wait_ms)
                         : client_->read(&buf_[old], READ_CHUNK);
    buf_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n <= 0) return n;
  }
}

}  // namespace nubix
