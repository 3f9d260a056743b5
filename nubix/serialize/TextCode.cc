#include "nubix/serialize/TextCode.h"

#include <sys/types.h>

#include <cstring>

#include "nubix/debug/Assert.h"

namespace nubix {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each base64 character, -1 for every other byte.
struct DecodeTable {
  signed char v[256];
  DecodeTable() {
    memset(v, -1, sizeof(v));
    for (int i = 0; i < 64; ++i) v[static_cast<u_char>(kAlphabet[i])] = static_cast<signed char>(i);
  }
};
const DecodeTable kDecode;

// Writes base64 characters into a block, starting a new indented line every
// cols characters.
class LineWriter {
 public:
  LineWriter(char* out, int cols, int pad) : p_(out), cols_(cols), pad_(pad), col_(0) {}

  void put(char c) {
    if (col_ == 0) indent();
    *p_++ = c;
    if (++col_ == cols_) {
      *p_++ = TextCodeFormat::NEWLINE;
      col_ = 0;
    }
  }

  // Ends the last data line and writes the end mark.
  char* finish() {
    if (col_ != 0) *p_++ = TextCodeFormat::NEWLINE;
    indent();
    *p_++ = TextCodeFormat::END_MARK;
    *p_++ = TextCodeFormat::NEWLINE;
    return p_;
  }

 private:
  void indent() {
    memset(p_, TextCodeFormat::PAD, pad_);
    p_ += pad_;
  }

  char* p_;
  const int cols_;
  const int pad_;
  int col_;
};

}  // namespace

size_t TextCodeFormat::block_size(size_t length, int cols, int pad) {
  const size_t chars = (length + 2) / 3 * 4;
  const size_t lines = (chars + cols - 1) / cols;
  return chars + lines * (pad + 1) + pad + 2;
}

TextCode::TextCode(const char* input, size_t length, ExpandableBuffer* out, int cols, int pad) {
  ASSERT(cols > 0 && pad >= 0);
  const size_t total = TextCodeFormat::block_size(length, cols, pad);
  char* start = out->tail_buf(total);
  LineWriter w(start, cols, pad);
  const u_char* in = reinterpret_cast<const u_char*>(input);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const u_int32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    w.put(kAlphabet[v >> 18]);
    w.put(kAlphabet[(v >> 12) & 63]);
    w.put(kAlphabet[(v >> 6) & 63]);
    w.put(kAlphabet[v & 63]);
  }
  if (i < length) {
    const bool two = i + 2 == length;
    const u_int32_t v = (in[i] << 16) | (two ? in[i + 1] << 8 : 0);
    w.put(kAlphabet[v >> 18]);
    w.put(kAlphabet[(v >> 12) & 63]);
    w.put(two ? kAlphabet[(v >> 6) & 63] : TextCodeFormat::FILL);
    w.put(TextCodeFormat::FILL);
  }
  char* end = w.finish();
  ASSERT(static_cast<size_t>(end - start) == total);
  out->incr_len(total);
}

TextUncode::TextUncode(const char* input, size_t length, ExpandableBuffer* out) : error_(false) {
  error_ = !decode(input, length, out);
}

bool TextUncode::decode(const char* input, size_t length, ExpandableBuffer* out) {
  if (length == 0 || input[length - 1] != TextCodeFormat::END_MARK) return false;
  const char* p = input;
  const char* const mark = input + length - 1;
  // Every 4 characters give at most 3 bytes; the bound comes from the
  // input, never from anything it claims.
  u_char* const o = reinterpret_cast<u_char*>(out->tail_buf(length / 4 * 3 + 1));
  size_t produced = 0;
  u_int32_t acc = 0;  // bits of the characters of the current group
  int nchars = 0;     // characters of the current group, fill included
  int fill = 0;       // fill characters of the current group
  bool done = false;  // a group with fill ended the data
  for (;;) {
    while (p < mark && (*p == TextCodeFormat::PAD || *p == ' ')) ++p;
    if (p == mark) break;  // the end mark's line
    const char* const line = p;
    for (; p < mark && *p != TextCodeFormat::NEWLINE; ++p) {
      const u_char c = static_cast<u_char>(*p);
      if (done) return false;
      if (c == static_cast<u_char>(TextCodeFormat::FILL)) {
        if (nchars < 2) return false;
        ++fill;
        acc <<= 6;
      } else {
        const int v = kDecode.v[c];
        if (v < 0 || fill != 0) return false;
        acc = (acc << 6) | static_cast<u_int32_t>(v);
      }
      if (++nchars < 4) continue;
      // acc holds 24 bits; fill characters stand for zero bits, and the
      // bits the last data character carries beyond the bytes must be 0.
      o[produced++] = static_cast<u_char>(acc >> 16);
      if (fill < 2) o[produced++] = static_cast<u_char>(acc >> 8);
      if (fill < 1) o[produced++] = static_cast<u_char>(acc);
      if ((fill == 2 && (acc & 0xffff) != 0) || (fill == 1 && (acc & 0xff) != 0)) return false;
      done = fill != 0;
      acc = 0;
      nchars = 0;
      fill = 0;
    }
    if (p == line || p == mark) return false;  // an empty data line, or no line end
    ++p;
  }
  if (nchars != 0) return false;
  out->incr_len(produced);
  return true;
}

}  // namespace nubix
