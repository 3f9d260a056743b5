/*
 * KeyMarshal appends each field to an ExpandableBuffer through hex(), bytes() and counted(), each
 * followed by border(). KeyUnmarshal walks the key with a cursor; hex() and length() check the
 * bytes left before each read, and border() skips the border's length. Every process() returns at
 * once when the error flag is set, so one failed field stops the rest.
 */
#include "nubix/serialize/KeySerialize.h"

#include <cstdlib>
#include <cstring>

#include "nubix/debug/Assert.h"
#include "nubix/serialize/CarrierTerminator.h"

namespace nubix {

namespace {

// Indexed by a 4-bit value, giving the lowercase digits that keys hold.
const char kHexDigits[] = "0123456789abcdef";

// Uppercase is also accepted on reading; any other character, a space included, gives -1, which
// the caller turns into an error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

//----------------------------------------------------------------------------
KeyMarshal::KeyMarshal(ExpandableBuffer* buf, const char* border)
    : SerializeAction(MARSHAL, CONTEXT_LOCAL, 0),
      buf_(buf),
      border_(border),
      border_len_(border != nullptr ? strlen(border) : 0) {}

KeyMarshal::~KeyMarshal() {}

// tail_buf(1) makes room for one byte past the length without incr_len(), so the NUL follows the
// key yet is not counted in it.
void KeyMarshal::end_action() { *buf_->tail_buf(1) = '\0'; }

void KeyMarshal::border() {
  if (border_len_ != 0) bytes(border_, border_len_);
}

// Fills from the right, writing at least one digit: 0x1f in 4 digits with '0' writes 'f', then
// '1', then pads to 001f, and 0 in the 64-bit form is 15 spaces and '0'.
void KeyMarshal::hex(u_int64_t v, size_t digits, char pad) {
  char* const p = buf_->tail_buf(digits);
  char* q = p + digits;
  do {
    *--q = kHexDigits[v & 15];
    v >>= 4;
  } while (v != 0 && q > p);
  // The width of each form holds every value of its type.
  ASSERT(v == 0);
  while (q > p) *--q = pad;
  buf_->incr_len(digits);
}

void KeyMarshal::bytes(const void* p, size_t len) {
  // Returning on zero keeps a null source, such as an empty carrier's buffer, away from memcpy.
  if (len == 0) return;
  memcpy(buf_->tail_buf(len), p, len);
  buf_->incr_len(len);
}

// For the 5 bytes abcde this writes 00000005abcde, then the border.
void KeyMarshal::counted(const void* p, size_t len) {
  hex(len, KeyFormat::LENGTH_DIGITS, '0');
  bytes(p, len);
  border();
}

void KeyMarshal::process(const char* name, SerializableObject* obj) {
  (void)name;
  if (error()) return;
  // The nested object's fields go through this same action into the same buffer; a failure there
  // becomes this action's error.
  if (action(obj) != 0) signal_error();
  border();
}

void KeyMarshal::number(u_int64_t v, size_t digits, char pad) {
  if (error()) return;
  hex(v, digits, pad);
  border();
}

void KeyMarshal::process(const char*, u_int64_t* i) {
  number(*i, KeyFormat::U64_DIGITS, KeyFormat::U64_PAD);
}
void KeyMarshal::process(const char*, u_int32_t* i) { number(*i, KeyFormat::U32_DIGITS, '0'); }
void KeyMarshal::process(const char*, u_int16_t* i) { number(*i, KeyFormat::U16_DIGITS, '0'); }
void KeyMarshal::process(const char*, u_int8_t* i) { number(*i, KeyFormat::U8_DIGITS, '0'); }

void KeyMarshal::process(const char*, bool* b) {
  if (error()) return;
  const char c = *b ? KeyFormat::TRUE_CHAR : KeyFormat::FALSE_CHAR;
  bytes(&c, 1);
  border();
}

void KeyMarshal::process(const char*, u_char* bp, u_int32_t len) {
  if (error()) return;
  bytes(bp, len);
  border();
}

void KeyMarshal::process(const char*, BufferCarrier<unsigned char>* carrier) {
  if (error()) return;
  ASSERT(carrier->len() <= 0xffffffffu);
  counted(carrier->buf(), carrier->len());
}

void KeyMarshal::process(const char* name, BufferCarrier<unsigned char>* carrier,
                         u_char terminator) {
  if (error()) return;
  // This changes the caller's carrier; the key holds only the bytes before the terminator, and
  // KeyUnmarshal appends the terminator again.
  carrier->set_len(terminated_length(*carrier, terminator));
  process(name, carrier);
}

void KeyMarshal::process(const char*, std::string* s) {
  if (error()) return;
  ASSERT(s->size() <= 0xffffffffu);
  counted(s->data(), s->size());
}

//----------------------------------------------------------------------------
KeyUnmarshal::KeyUnmarshal(const char* buf, u_int32_t buf_len, const char* border)
    : SerializeAction(UNMARSHAL, CONTEXT_LOCAL, 0),
      buf_(buf),
      buf_len_(buf_len),
      border_len_(border != nullptr ? static_cast<u_int32_t>(strlen(border)) : 0),
      cur_(0) {}

KeyUnmarshal::~KeyUnmarshal() {}

// With 2 bytes left and a border of 2 or more, cur_ moves to buf_len_, never past it.
void KeyUnmarshal::border() {
  // A border cut off at the end of the key leaves nothing for later fields,
  // which then fail.
  cur_ = border_len_ < remaining() ? cur_ + border_len_ : buf_len_;
}

bool KeyUnmarshal::hex(size_t digits, bool spaces, u_int64_t* v) {
  if (error()) return false;
  if (remaining() < digits) {
    signal_error();
    return false;
  }
  const char* p = buf_ + cur_;
  size_t i = 0;
  // The last character is always parsed, so a field of all spaces fails rather than reading as 0,
  // while 15 spaces and 7 read as 7.
  if (spaces) {
    while (i + 1 < digits && p[i] == KeyFormat::U64_PAD) ++i;
  }
  u_int64_t r = 0;
  for (; i < digits; ++i) {
    const int d = hex_value(p[i]);
    if (d < 0) {
      signal_error();
      return false;
    }
    r = (r << 4) | static_cast<u_int64_t>(d);
  }
  *v = r;
  // cur_ moves only on success; a failed number leaves it at the field's start.
  cur_ += static_cast<u_int32_t>(digits);
  return true;
}

bool KeyUnmarshal::length(u_int32_t* len) {
  u_int64_t v;
  if (!hex(KeyFormat::LENGTH_DIGITS, false, &v)) return false;
  // Compared as a 64-bit value before narrowing, so a length larger than the rest of the key fails
  // here, before carrier() allocates.
  if (v > remaining()) {
    signal_error();
    return false;
  }
  *len = static_cast<u_int32_t>(v);
  return true;
}

void KeyUnmarshal::process(const char* name, SerializableObject* obj) {
  (void)name;
  if (error()) return;
  if (action(obj) != 0) signal_error();
  border();
}

void KeyUnmarshal::process(const char*, u_int64_t* i) {
  u_int64_t v;
  if (!hex(KeyFormat::U64_DIGITS, true, &v)) return;
  *i = v;
  border();
}

void KeyUnmarshal::process(const char*, u_int32_t* i) {
  u_int64_t v;
  if (!hex(KeyFormat::U32_DIGITS, false, &v)) return;
  *i = static_cast<u_int32_t>(v);
  border();
}

void KeyUnmarshal::process(const char*, u_int16_t* i) {
  u_int64_t v;
  if (!hex(KeyFormat::U16_DIGITS, false, &v)) return;
  *i = static_cast<u_int16_t>(v);
  border();
}

void KeyUnmarshal::process(const char*, u_int8_t* i) {
  u_int64_t v;
  if (!hex(KeyFormat::U8_DIGITS, false, &v)) return;
  *i = static_cast<u_int8_t>(v);
  border();
}

void KeyUnmarshal::process(const char*, bool* b) {
  if (error()) return;
  if (remaining() < KeyFormat::BOOL_DIGITS) {
    signal_error();
    return;
  }
  *b = buf_[cur_] == KeyFormat::TRUE_CHAR;
  cur_ += KeyFormat::BOOL_DIGITS;
  border();
}

void KeyUnmarshal::process(const char*, u_char* bp, u_int32_t len) {
  if (error()) return;
  if (remaining() < len) {
    signal_error();
    return;
  }
  if (len != 0) memcpy(bp, buf_ + cur_, len);
  cur_ += len;
  border();
}

void KeyUnmarshal::carrier(BufferCarrier<unsigned char>* carrier, const u_char* terminator) {
  if (error()) return;
  ASSERT(carrier->is_empty());
  u_int32_t len;
  if (!length(&len)) return;
  // One extra byte for the terminator: 3 bytes with a terminator become a 4-byte block, and a
  // terminated field of length 0 still gets a 1-byte block.
  const size_t total = static_cast<size_t>(len) + (terminator != nullptr ? 1 : 0);
  if (total == 0) {
    carrier->set_buf(nullptr, 0, false);
  } else {
    u_char* buf = static_cast<u_char*>(malloc(total));
    ASSERT(buf != 0);
    if (len != 0) memcpy(buf, buf_ + cur_, len);
    if (terminator != nullptr) buf[len] = *terminator;
    carrier->set_buf(buf, total, true);
    cur_ += len;
  }
  border();
}

void KeyUnmarshal::process(const char*, BufferCarrier<unsigned char>* c) { carrier(c, nullptr); }

void KeyUnmarshal::process(const char*, BufferCarrier<unsigned char>* c, u_char terminator) {
  carrier(c, &terminator);
}

void KeyUnmarshal::process(const char*, std::string* s) {
  if (error()) return;
  u_int32_t len;
  if (!length(&len)) return;
  s->assign(buf_ + cur_, len);
  cur_ += len;
  border();
}

}  // namespace nubix
