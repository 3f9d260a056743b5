// TextCode and TextUncode: the printable block in which the text form of an
// object carries byte arrays and strings. TextCode appends the block of some
// bytes to an ExpandableBuffer; TextUncode decodes one block back, strictly.
// Both do all their work in the constructor; neither owns the buffer it
// writes to. Any thread, one object per thread.
//
// Block format (TextCodeFormat names the characters):
//
//   <pad TABs><at most cols base64 characters>\n    once per data line
//   <pad TABs>\f\n                                  the end mark
//
// The data is the base64 of RFC 4648 (alphabet A-Z a-z 0-9 + /, "="
// padding to a multiple of 4 characters), cut into lines of cols
// characters; only the last data line may be shorter. No byte array gives
// a data line of its own, so the block of no bytes is the end mark alone.
// The block holds no form feed before its end mark, which is how a reader
// finds its end.
//
// The decoder takes the block up to and including the form feed (without
// the newline after it). It accepts any run of TABs and spaces as a line's
// indentation and data lines of any length, and fails on everything else
// that the encoder cannot have written: another character, an empty data
// line, "=" anywhere but at the end of the data, a data length that is not
// a multiple of 4, padding bits that are not zero, a form feed that does not
// start a line or is not the last input character.
#ifndef NUBIX_SERIALIZE_TEXTCODE_H
#define NUBIX_SERIALIZE_TEXTCODE_H

#include <cstddef>

#include "nubix/util/ExpandableBuffer.h"

namespace nubix {

struct TextCodeFormat {
  static const char PAD = '\t';       // indentation, pad of them per line
  static const char END_MARK = '\f';  // starts the last line of a block
  static const char NEWLINE = '\n';
  static const char FILL = '=';       // base64 padding
  static const int COLS = 40;         // the line width the text form uses
  // Characters of the block of length bytes, with cols and pad as given.
  static size_t block_size(size_t length, int cols, int pad);
};

class TextCode {
 public:
  // Appends the block of length bytes at input to out; cols (> 0) is the
  // number of base64 characters per line and pad (>= 0) the indentation.
  TextCode(const char* input, size_t length, ExpandableBuffer* out, int cols, int pad);
};

class TextUncode {
 public:
  // Decodes the length characters at input, a block up to and including its
  // form feed, and appends the bytes to out. On a malformed block error() is
  // true and out may hold part of the bytes after its old length.
  TextUncode(const char* input, size_t length, ExpandableBuffer* out);

  bool error() const { return error_; }

 private:
  bool decode(const char* input, size_t length, ExpandableBuffer* out);

  bool error_;
};

}  // namespace nubix

#endif  // NUBIX_SERIALIZE_TEXTCODE_H
