/*
 * Turns an object's fields into named text lines and reads them back. TextMarshal's process
 * overloads all funnel into line(), which appends one "<name>: <value>\n" line at the buffer's
 * tail, or into block(), which adds a tag line and then a TextCode block indented one level deeper
 * than the current object nesting. TextUnmarshal walks its input with a single cursor, cur_. Each
 * process call locates the next field line through field(), parses the value, and moves cur_ past
 * it only on success. Reads must come in the same order the writer used, and once fail() sets the
 * error flag every later call returns without reading.
 */
#include "nubix/serialize/TextSerialize.h"

#include <cstdlib>
#include <cstring>

#include "nubix/debug/Assert.h"
#include "nubix/serialize/CarrierTerminator.h"
#include "nubix/serialize/TextCode.h"
#include "nubix/util/ScratchBuffer.h"

namespace nubix {

namespace {

// The length of ": " without its terminating NUL; field() also uses it to step past the colon and
// the one character after it.
const size_t SEPARATOR_LEN = sizeof(TextFormat::SEPARATOR) - 1;
// UINT64_MAX has twenty decimal digits, so decimal() never writes before the start of a buffer of
// this size.
const size_t MAX_DIGITS = 20;  // of a 64-bit number in decimal

// Writes v in decimal so that it ends just before end; returns its start.
char* decimal(u_int64_t v, char* end) {
  // Digits come out least significant first, so they are written backward from end, and the
  // do-while writes a single '0' when v is 0. Example: v = 407 writes '7', '0', '4' and returns
  // end - 3.
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return p;
}

// Returning 99 for a non-digit exceeds every base used here (8, 10 or 16), so the caller's d >=
// base test rejects it with no separate check.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Reads the number that fills [p, end) as strtoull with base 0 reads one:
// spaces and TABs, an optional sign, then decimal, "0x" hexadecimal or
// leading-zero octal digits. False when there are no digits, something
// follows them, or the value needs more than 64 bits.
bool parse_number(const char* p, const char* end, u_int64_t* out) {
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  bool negative = false;
  // The sign is applied only after the digits are read, as 0 - v: "-1" becomes UINT64_MAX, which
  // the narrower overloads then cut to their width (0xffffffff for a u_int32_t).
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  unsigned base = 10;
  // A leading 0 selects octal, and "0x" selects hexadecimal only when a hex digit follows it. So a
  // lone "0" parses as zero, while "0x" or "0xg" stays octal and then fails on the 'x'.
  if (p < end && *p == '0') {
    base = 8;
    if (end - p > 2 && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
      base = 16;
      p += 2;
    }
  }
  // This is also reached after only blanks or a sign, which count as no digits.
  if (p == end) return false;
  u_int64_t v = 0;
  for (; p < end; ++p) {
    const unsigned d = static_cast<unsigned>(digit_value(*p));
    if (d >= base) return false;
    // The overflow test comes before the multiply: v * base + d fits only while v <= (UINT64_MAX -
    // d) / base. Example for base 10 and d = 6: the limit is 1844674407370955160, so
    // 18446744073709551616 is refused at its last digit.
    if (v > (UINT64_MAX - d) / base) return false;
    v = v * base + d;
  }
  *out = negative ? 0 - v : v;
  return true;
}

}  // namespace

//----------------------------------------------------------------------------
TextMarshal::TextMarshal(context_t context, ExpandableBuffer* buf, int options,
                         const char* comment)
    : SerializeAction(MARSHAL, context, options), indent_(0), buf_(buf, false) {
  // The header begins with the comment character, so the reader's field() skips it like any other
  // comment line.
  buf_.append(TextFormat::HEADER, sizeof(TextFormat::HEADER) - 1);
  if (comment != nullptr && comment[0] != '\0') buf_.append(comment);
}

TextMarshal::~TextMarshal() {}

void TextMarshal::line(const char* name, const char* value, size_t value_len) {
  const size_t name_len = strlen(name);
  const size_t n = name_len + SEPARATOR_LEN + value_len + 1;
  ExpandableBuffer* eb = buf_.expandable_buf();
  // One byte beyond the line is reserved for the NUL written after it. incr_len(n) leaves that NUL
  // outside the length, so the next line is written on top of it.
  char* p = eb->tail_buf(n + 1);
  memcpy(p, name, name_len);
  memcpy(p + name_len, TextFormat::SEPARATOR, SEPARATOR_LEN);
  memcpy(p + name_len + SEPARATOR_LEN, value, value_len);
  p[n - 1] = '\n';
  p[n] = '\0';  // the text stays a C string, as a StringBuffer keeps it
  eb->incr_len(n);
}

void TextMarshal::number(const char* name, u_int64_t v) {
  char digits[MAX_DIGITS];
  // Example: v = 0 gives start = digits + 19 and the one-character value "0".
  const char* start = decimal(v, digits + sizeof(digits));
  line(name, start, digits + sizeof(digits) - start);
}

void TextMarshal::block(const char* name, const void* bytes, size_t len) {
  line(name, TextFormat::BLOCK_TAG, sizeof(TextFormat::BLOCK_TAG) - 1);
  ExpandableBuffer* eb = buf_.expandable_buf();
  // TextCode grows the length by the whole block but writes no NUL, so the next statement sets one
  // spare byte past the length to NUL, as line() does.
  TextCode(static_cast<const char*>(bytes), len, eb, TextFormat::BLOCK_COLS, indent_ + 1);
  *eb->tail_buf(1) = '\0';
}

void TextMarshal::process(const char* name, SerializableObject* obj) {
  // indent_ only sets how far the blocks are indented; field lines themselves are never indented.
  line(name, TextFormat::OBJECT_TAG, sizeof(TextFormat::OBJECT_TAG) - 1);
  ++indent_;
  obj->serialize(this);
  --indent_;
  ASSERT(indent_ >= 0);
}

void TextMarshal::process(const char* name, u_int64_t* i) { number(name, *i); }
void TextMarshal::process(const char* name, u_int32_t* i) { number(name, *i); }
void TextMarshal::process(const char* name, u_int16_t* i) { number(name, *i); }
void TextMarshal::process(const char* name, u_int8_t* i) { number(name, *i); }

void TextMarshal::process(const char* name, bool* b) {
  if (*b) {
    line(name, TextFormat::TRUE_TEXT, sizeof(TextFormat::TRUE_TEXT) - 1);
  } else {
    line(name, TextFormat::FALSE_TEXT, sizeof(TextFormat::FALSE_TEXT) - 1);
  }
}

void TextMarshal::process(const char* name, u_char* bp, u_int32_t len) { block(name, bp, len); }

void TextMarshal::process(const char* name, BufferCarrier<unsigned char>* carrier) {
  block(name, carrier->buf(), carrier->len());
}

void TextMarshal::process(const char* name, BufferCarrier<unsigned char>* carrier,
                          u_char terminator) {
  block(name, carrier->buf(), terminated_length(*carrier, terminator));
}

void TextMarshal::process(const char* name, std::string* s) {
  // A std::string may hold NULs, and only the characters before the first one are written. So
  // "ab\0cd" is stored as two bytes and reads back as "ab".
  const void* nul = memchr(s->data(), '\0', s->size());
  const size_t n = nul != nullptr ? static_cast<const char*>(nul) - s->data() : s->size();
  block(name, s->data(), n);
}

void TextMarshal::process(const char* name, u_char** buf, u_int32_t* len, int flags) {
  (void)flags;
  block(name, *buf, *len);
}

//----------------------------------------------------------------------------
TextUnmarshal::TextUnmarshal(context_t context, const u_char* buf, size_t length, int options)
    : SerializeAction(UNMARSHAL, context, options),
      buf_(reinterpret_cast<const char*>(buf)),
      length_(length),
      cur_(reinterpret_cast<const char*>(buf)) {}

TextUnmarshal::~TextUnmarshal() {}

// Returns false so callers can write return fail(); or, where a pointer is needed, return fail(),
// nullptr;.
bool TextUnmarshal::fail() {
  signal_error();
  return false;
}

const char* TextUnmarshal::field(const char* name, const char** eol) {
  const char* const end = buf_ + length_;
  const char* nl;
  // A line with '#' in its first column is skipped whole. A line with no '\n' before the end of
  // the input counts as missing, so every field line, the last one included, must end with a
  // newline.
  for (;;) {
    if (cur_ >= end) return fail(), nullptr;
    nl = static_cast<const char*>(memchr(cur_, '\n', end - cur_));
    if (nl == nullptr) return fail(), nullptr;
    if (*cur_ != TextFormat::COMMENT) break;
    cur_ = nl + 1;
  }
  // The colon is searched for only within the current line, so a name never matches across a line
  // break.
  const char* colon = static_cast<const char*>(memchr(cur_, TextFormat::NAME_END, nl - cur_));
  if (colon == nullptr) return fail(), nullptr;
  const char* start = cur_;
  while (start < colon && (*start == ' ' || *start == '\t')) ++start;
  const size_t name_len = strlen(name);
  // Only a prefix is compared: the text before the colon must start with name but may run longer.
  // For example, the line "counter: 5" satisfies the name "count".
  if (static_cast<size_t>(colon - start) < name_len || memcmp(start, name, name_len) != 0) {
    return fail(), nullptr;
  }
  *eol = nl;
  // Past the colon and the one character (a space) after it.
  return colon + SEPARATOR_LEN <= nl ? colon + SEPARATOR_LEN : nl;
}

bool TextUnmarshal::number(const char* name, u_int64_t* v) {
  if (error()) return false;
  const char* eol;
  const char* value = field(name, &eol);
  if (value == nullptr) return false;
  // parse_number sees the value only up to eol, so any trailing characters on the line fail the
  // field, and cur_ stays on this line.
  if (!parse_number(value, eol, v)) return fail();
  cur_ = eol + 1;
  return true;
}

void TextUnmarshal::process(const char* name, u_int64_t* i) {
  u_int64_t v;
  if (number(name, &v)) *i = v;
}

void TextUnmarshal::process(const char* name, u_int32_t* i) {
  u_int64_t v;
  // Wider values are cut to the field's width without error; for example, 300 read into a u_int8_t
  // becomes 44.
  if (number(name, &v)) *i = static_cast<u_int32_t>(v);
}

void TextUnmarshal::process(const char* name, u_int16_t* i) {
  u_int64_t v;
  if (number(name, &v)) *i = static_cast<u_int16_t>(v);
}

void TextUnmarshal::process(const char* name, u_int8_t* i) {
  u_int64_t v;
  if (number(name, &v)) *i = static_cast<u_int8_t>(v);
}

void TextUnmarshal::process(const char* name, bool* b) {
  if (error()) return;
  const char* eol;
  const char* value = field(name, &eol);
  if (value == nullptr) return;
  // Only the first four characters decide. "falsehood" reads as false, while "tru" fails because
  // it is too short.
  const size_t n = TextFormat::BOOL_CHARS;
  if (static_cast<size_t>(eol - value) < n) {
    fail();
  } else if (memcmp(value, TextFormat::TRUE_TEXT, n) == 0) {
    *b = true;
  } else if (memcmp(value, TextFormat::FALSE_TEXT, n) == 0) {
    *b = false;
  } else {
    fail();
  }
  // cur_ moves past the line only when this read succeeded.
  if (!error()) cur_ = eol + 1;
}

bool TextUnmarshal::block(const char* name, ExpandableBuffer* out) {
  if (error()) return false;
  const char* eol;
  if (field(name, &eol) == nullptr) return false;
  const char* const end = buf_ + length_;
  const char* start = eol + 1;
  // The first form feed after the field line is taken as the end mark, because a block holds none
  // before it. That form feed must be directly followed by a newline.
  const char* ff = static_cast<const char*>(memchr(start, TextCodeFormat::END_MARK, end - start));
  if (ff == nullptr || ff + 1 >= end || ff[1] != '\n') return fail();
  // The newline after the form feed is kept out of the decoder's input, because the decoder
  // requires its last character to be the end mark. cur_ then moves past both characters.
  TextUncode dec(start, ff + 1 - start, out);
  if (dec.error()) return fail();
  cur_ = ff + 2;
  return true;
}

void TextUnmarshal::process(const char* name, SerializableObject* obj) {
  if (error()) return;
  const char* eol;
  if (field(name, &eol) == nullptr) return;
  cur_ = eol + 1;
  obj->serialize(this);
}

void TextUnmarshal::process(const char* name, u_char* bp, u_int32_t len) {
  // Decoded bytes are staged in tmp and reach bp only when their count equals len, so a short or
  // long block leaves bp unchanged.
  ScratchBuffer<char*, 1024> tmp;
  if (!block(name, &tmp)) return;
  if (tmp.len() != len) {
    fail();
    return;
  }
  if (len != 0) memcpy(bp, tmp.buf(), len);
}

void TextUnmarshal::process(const char* name, BufferCarrier<unsigned char>* carrier) {
  ScratchBuffer<char*, 1024> tmp;
  if (!block(name, &tmp)) return;
  // An empty block allocates nothing: the carrier gets a null buffer that it does not own.
  if (tmp.len() == 0) {
    carrier->set_buf(nullptr, 0, false);
    return;
  }
  // The copy is sized by the bytes actually decoded, never by a length that the text claims.
  u_char* b = static_cast<u_char*>(malloc(tmp.len()));
  ASSERT(b != 0);
  memcpy(b, tmp.buf(), tmp.len());
  carrier->set_buf(b, tmp.len(), true);
}

void TextUnmarshal::process(const char* name, BufferCarrier<unsigned char>* carrier,
                            u_char terminator) {
  ScratchBuffer<char*, 1024> tmp;
  if (!block(name, &tmp)) return;
  // The writer stopped at the first terminator.
  if (memchr(tmp.buf(), terminator, tmp.len()) != nullptr) {
    fail();
    return;
  }
  // One extra byte holds the terminator, and the carrier's length counts it. Example: a block of
  // "abc" with terminator 0 gives a 4-byte buffer holding "abc\0".
  u_char* b = static_cast<u_char*>(malloc(tmp.len() + 1));
  ASSERT(b != 0);
  memcpy(b, tmp.buf(), tmp.len());
  b[tmp.len()] = terminator;
  carrier->set_buf(b, tmp.len() + 1, true);
}

void TextUnmarshal::process(const char* name, std::string* s) {
  ScratchBuffer<char*, 1024> tmp;
  if (!block(name, &tmp)) return;
  // The string's old contents are replaced, not appended to; an empty block leaves it empty.
  s->assign(tmp.buf(), tmp.len());
}

void TextUnmarshal::process(const char* name, u_char** buf, u_int32_t* len, int flags) {
  (void)name;
  (void)buf;
  (void)len;
  (void)flags;
  if (error()) return;
  NOTIMPLEMENTED;
}

}  // namespace nubix
