/*
 * Turns a serializable object's fields into the compact binary form and back. Marshal sends each
 * visited field through put_fixed or one of the counted forms. When a fixed array has room and no
 * log path is set, the bytes are stored inline. Otherwise an out-of-line path reserves a slice
 * with next_slice, which covers growable buffers, short arrays and the field log lines. Unmarshal
 * visits the same fields in the same order, checks the CRC trailer in begin_action and drops it
 * from the readable length before any field is read, and leaves counted buffers pointing into the
 * input. MarshalSize adds up the same widths, trailer included, so its total matches what Marshal
 * writes, and MarshalCopy runs a Marshal and then an Unmarshal over one ExpandableBuffer.
 */
#include "nubix/serialize/MarshalSerialize.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "nubix/debug/Assert.h"
#include "nubix/debug/Log.h"
#include "nubix/serialize/BinaryForm.h"
#include "nubix/util/BigEndian.h"
#include "nubix/util/CRC32.h"
#include "nubix/util/HexString.h"

namespace nubix {

namespace {

// Bytes of a buffer shown in hex in a field's log line.
const size_t LOG_HEX_BYTES = 16;
// Longest string shown whole in a field's log line; longer ones are cut.
const size_t LOG_STRING_MAX = 31;
// Bytes shown of a cut string; a string is cut only when it is longer than LOG_STRING_MAX, so it
// always has at least this many bytes to show.
const size_t LOG_STRING_CUT = 32;

typedef BinaryForm::LenName LenName;

}  // namespace

//----------------------------------------------------------------------------
// Shared log helpers (the field lines of Marshal and Unmarshal differ only
// in the arrow).

// Out of the fast way: a log path is rarely set.
#define FIELD_LOG_ENABLED() \
  (__builtin_expect(log_ != nullptr, 0) && ::nubix::log_enabled(LOG_DEBUG, log_))

namespace {

// Logs a byte field with its full length but at most its first LOG_HEX_BYTES bytes in hex; a
// 100-byte buffer shows the length 100 and only its first 16 bytes, and an empty one shows an
// empty quote.
void log_bytes(const Logger* l, const char* path, const char* arrow, const char* name,
               const u_char* bp, size_t len) {
  std::string hex;
  if (len != 0) hex2str(&hex, bp, len < LOG_HEX_BYTES ? len : LOG_HEX_BYTES);
  l->logf(path, LOG_DEBUG, "bufc   %s%s(%u: '%.*s')", name, arrow,
          static_cast<unsigned>(len), static_cast<int>(hex.size()), hex.c_str());
}

void log_string(const Logger* l, const char* path, const char* arrow, const char* name,
                const std::string& s) {
  // A string of up to 31 bytes is shown whole; a 40-byte one shows its length 40, its first 32
  // bytes and a trailing '...'.
  if (s.size() <= LOG_STRING_MAX) {
    l->logf(path, LOG_DEBUG, "string %s%s(%u: '%.*s')", name, arrow,
            static_cast<unsigned>(s.size()), static_cast<int>(s.size()), s.data());
  } else {
    l->logf(path, LOG_DEBUG, "string %s%s(%u: '%.*s'...)", name, arrow,
            static_cast<unsigned>(s.size()), static_cast<int>(LOG_STRING_CUT), s.data());
  }
}

}  // namespace

//----------------------------------------------------------------------------
Marshal::Marshal(context_t context, ExpandableBuffer* buf, int options)
    : BufferedSerializeAction(MARSHAL, context, buf, options) {}

Marshal::~Marshal() {}

// With USE_CRC, appends the CRC32 of every byte written so far as a u_int32_t field named "crc",
// through the same path as any other field, so it is stored big-endian and, in a full fixed array,
// fails like one; MarshalSize::begin_action counts its four bytes.
void Marshal::end_action() {
  if ((options_ & USE_CRC) == 0) return;
  // An empty run has no storage yet; its sum is that of no bytes, and the
  // trailer is written all the same so that the size matches MarshalSize.
  u_int32_t crc = CRC32::compute(buf(), offset());
  if (FIELD_LOG_ENABLED()) Logger::logf(log_, LOG_DEBUG, "crc32 is 0x%x", crc);
  process("crc", &crc);
}

// A nested object adds no framing: its own serialize() visits its fields with this same action, so
// they land inline at the current offset.
void Marshal::process(const char* name, SerializableObject* obj) {
  (void)name;
  obj->serialize(this);
}

// The fixed-width forms: with room in the array and no field log, the bytes
// are stored inline; put() is the whole way (a growable buffer, the end of
// the array, an error, the field line).

namespace {

// MarshalSize counts these widths while store() writes sizeof(T) bytes, so the counted size and
// the written size agree only while each pair matches.
static_assert(sizeof(u_int64_t) == MarshalFormat::U64_SIZE &&
                  sizeof(u_int32_t) == MarshalFormat::U32_SIZE &&
                  sizeof(u_int16_t) == MarshalFormat::U16_SIZE &&
                  sizeof(u_int8_t) == MarshalFormat::U8_SIZE &&
                  sizeof(bool) == MarshalFormat::BOOL_SIZE,
              "each fixed-width form is as wide as its type");

// Each store writes exactly the width of its argument's type at p, into the slice that put_fixed
// or put has reserved; integers go most significant byte first.
void store(u_char* p, u_int64_t v) { BigEndian::encode64(p, v); }
void store(u_char* p, u_int32_t v) { BigEndian::encode32(p, v); }
void store(u_char* p, u_int16_t v) { BigEndian::encode16(p, v); }
void store(u_char* p, u_int8_t v) { *p = v; }
void store(u_char* p, bool v) { *p = v ? 1 : 0; }

// One line per fixed-width field, reached only on the out-of-line path, since quick() is false
// whenever a log path is set.
void log_field(const Logger* l, const char* path, const char* name, u_int64_t v) {
  l->logf(path, LOG_DEBUG, "int64  %s=>(%llu)", name, static_cast<unsigned long long>(v));
}
void log_field(const Logger* l, const char* path, const char* name, u_int32_t v) {
  l->logf(path, LOG_DEBUG, "int32  %s=>(%d)", name, v);
}
void log_field(const Logger* l, const char* path, const char* name, u_int16_t v) {
  l->logf(path, LOG_DEBUG, "int16  %s=>(%d)", name, v);
}
void log_field(const Logger* l, const char* path, const char* name, u_int8_t v) {
  l->logf(path, LOG_DEBUG, "int8   %s=>(%d)", name, v);
}
void log_field(const Logger* l, const char* path, const char* name, bool v) {
  l->logf(path, LOG_DEBUG, "bool   %s=>(%c)", name, v ? 'T' : 'F');
}

}  // namespace

template <typename T>
void Marshal::put_fixed(const char* name, T v) {
  if (__builtin_expect(quick(sizeof(T)), 1)) {
    // next_slice_unchecked is valid here only because quick(sizeof(T)) has just passed; without
    // that test it could write past the array.
    store(next_slice_unchecked(sizeof(T)), v);
    return;
  }
  put(name, v);
}

// Out of line, so that the inline way above needs no saved registers.
template <typename T>
__attribute__((noinline)) void Marshal::put(const char* name, T v) {
  u_char* p = next_slice(sizeof(T));
  // A null slice leaves the field unwritten and unlogged.
  if (p == nullptr) return;
  store(p, v);
  if (FIELD_LOG_ENABLED()) log_field(this, log_, name, v);
}

void Marshal::process(const char* name, u_int64_t* i) { put_fixed(name, *i); }
void Marshal::process(const char* name, u_int32_t* i) { put_fixed(name, *i); }
void Marshal::process(const char* name, u_int16_t* i) { put_fixed(name, *i); }
void Marshal::process(const char* name, u_int8_t* i) { put_fixed(name, *i); }
void Marshal::process(const char* name, bool* b) { put_fixed(name, *b); }

// Raw bytes carry no length, so the reader must already know len. The len != 0 test keeps memcpy
// from reading bp for an empty field, where bp may be null.
void Marshal::process(const char* name, u_char* bp, u_int32_t len) {
  u_char* p = next_slice(len);
  if (p == nullptr) return;
  if (len != 0) memcpy(p, bp, len);
  if (FIELD_LOG_ENABLED()) log_bytes(this, log_, "=>", name, bp, len);
}

// The signed forms write the same bits as the unsigned ones, without the
// base class's second dispatch.
void Marshal::process(const char* name, int64_t* i) {
  // Casting to the unsigned type of the same width keeps the bits, so an int32_t of -1 is written
  // as FF FF FF FF; the qualified call skips virtual dispatch.
  Marshal::process(name, reinterpret_cast<u_int64_t*>(i));
}
void Marshal::process(const char* name, int32_t* i) {
  Marshal::process(name, reinterpret_cast<u_int32_t*>(i));
}
void Marshal::process(const char* name, int16_t* i) {
  Marshal::process(name, reinterpret_cast<u_int16_t*>(i));
}
void Marshal::process(const char* name, int8_t* i) {
  Marshal::process(name, reinterpret_cast<u_int8_t*>(i));
}

// The counted forms: with room for the length and the bytes and no field
// log, both are stored inline in one slice; otherwise the whole way visits
// the length and then the bytes, so that a short array keeps the length as
// the last field written.

namespace {

// A u_int32_t length and the len bytes at bp, at p.
void store_counted(u_char* p, const void* bp, size_t len) {
  // The cast to u_int32_t does not truncate, because every caller first checks that len is at most
  // 0xffffffff.
  BigEndian::encode32(p, static_cast<u_int32_t>(len));
  if (len != 0) memcpy(p + MarshalFormat::LENGTH_SIZE, bp, len);
}

}  // namespace

void Marshal::put_counted_quick(const void* bp, size_t len) {
  // One slice of LENGTH_SIZE + len bytes: a 10-byte buffer takes 14 bytes, the length 00 00 00 0A
  // and then the data.
  store_counted(next_slice_unchecked(MarshalFormat::LENGTH_SIZE + len), bp, len);
}

bool Marshal::put_counted_growable(const void* bp, size_t len) {
  // A growable buffer never runs short, so that the two fields can share a
  // slice there too, unless each is to be logged.
  if (expandable_buf_ == nullptr || log_ != nullptr) return false;
  u_char* p = next_slice(MarshalFormat::LENGTH_SIZE + len);
  if (p != nullptr) store_counted(p, bp, len);
  // Returns true even when next_slice gives no storage, so the caller does not go on to write the
  // two fields separately after a failed slice.
  return true;
}

void Marshal::process(const char* name, BufferCarrier<unsigned char>* carrier) {
  const size_t len = carrier->len();
  // Testing len against 0xffffffff first keeps a longer carrier off the inline way, where its
  // length would be truncated, and sends it to put_carrier's assertion.
  if (__builtin_expect(len <= 0xffffffffu && quick(MarshalFormat::LENGTH_SIZE + len), 1)) {
    put_counted_quick(carrier->buf(), len);
    return;
  }
  put_carrier(name, carrier);
}

void Marshal::put_carrier(const char* name, BufferCarrier<unsigned char>* carrier) {
  ASSERT(carrier->len() <= 0xffffffffu);
  u_int32_t len = static_cast<u_int32_t>(carrier->len());
  if (put_counted_growable(carrier->buf(), len)) return;
  // On the whole way the length is a field of its own, named from the carrier's name; the bytes
  // follow as a raw field of exactly that length.
  LenName lenname(name, log_ != nullptr);
  process(lenname.get(), &len);
  process(name, carrier->buf(), len);
}

void Marshal::process(const char* name, BufferCarrier<unsigned char>* carrier,
                      u_char terminator) {
  // Writes the bytes through the terminator with no length before them and records that count in
  // the carrier. For "ab" followed by a 0 terminator, i is 2, so len becomes 3 and three bytes are
  // written; MarshalSize counts the same i + 1.
  const size_t i = NUBIX_TERMINATOR_INDEX(*carrier, terminator);
  ASSERT(i < 0xffffffffu);
  carrier->set_len(i + 1);
  process(name, carrier->buf(), static_cast<u_int32_t>(i + 1));
}

void Marshal::process(const char* name, std::string* s) {
  const size_t len = s->size();
  if (__builtin_expect(len <= 0xffffffffu && quick(MarshalFormat::LENGTH_SIZE + len), 1)) {
    put_counted_quick(s->data(), len);
    return;
  }
  put_string(name, s);
}

void Marshal::put_string(const char* name, std::string* s) {
  ASSERT(s->size() <= 0xffffffffu);
  u_int32_t len = static_cast<u_int32_t>(s->size());
  if (put_counted_growable(s->data(), len)) return;
  // The length field takes the string's own name rather than a LenName, so Unmarshal reads it
  // under the same name.
  process(name, &len);
  u_char* p = next_slice(len);
  if (p == nullptr) return;
  if (len != 0) memcpy(p, s->data(), len);
  if (FIELD_LOG_ENABLED()) log_string(this, log_, "=>", name, *s);
}

//----------------------------------------------------------------------------
Unmarshal::Unmarshal(context_t context, const u_char* buf, size_t length, int options)
    : BufferedSerializeAction(UNMARSHAL, context, const_cast<u_char*>(buf), length, options) {}

Unmarshal::~Unmarshal() {}

void Unmarshal::begin_action() {
  if ((options_ & USE_CRC) == 0) return;
  const bool logging = log_ != nullptr;
  // Fewer than CRC32::SIZE bytes cannot hold a trailer, so the action fails at once; the warning
  // compares the sum of what there is with 0.
  if (length_ < CRC32::SIZE) {
    if (logging && ::nubix::log_enabled(LOG_WARN, log_)) {
      u_int32_t calc = length_ != 0 ? CRC32::compute(buf_, length_) : 0;
      Logger::logf(log_, LOG_WARN, "crc32 mismatch, 0x%x != 0x%x", calc, 0u);
    }
    signal_error();
    return;
  }
  // With length 20, the sum covers bytes 0 to 15 and is compared with the trailer in bytes 16 to
  // 19.
  size_t body = length_ - CRC32::SIZE;
  u_int32_t stored = CRC32::from_bytes(buf_ + body);
  u_int32_t calc = CRC32::compute(buf_, body);
  if (calc != stored) {
    if (logging && ::nubix::log_enabled(LOG_WARN, log_)) {
      Logger::logf(log_, LOG_WARN, "crc32 mismatch, 0x%x != 0x%x", calc, stored);
    }
    signal_error();
    return;
  }
  if (logging && ::nubix::log_enabled(LOG_INFO, log_)) {
    Logger::logf(log_, LOG_INFO, "crc32 is good");
  }
  // The trailer is not part of the fields.
  length_ = body;
}

void Unmarshal::process(const char* name, u_int64_t* i) {
  // When next_slice has no bytes for the field, the reader returns before storing, so the field
  // keeps its earlier value.
  const u_char* p = next_slice(MarshalFormat::U64_SIZE);
  if (p == nullptr) return;
  *i = BigEndian::decode64(p);
  if (FIELD_LOG_ENABLED()) {
    Logger::logf(log_, LOG_DEBUG, "int64  %s<=(%llu)", name,
                 static_cast<unsigned long long>(*i));
  }
}

void Unmarshal::process(const char* name, u_int32_t* i) {
  const u_char* p = next_slice(MarshalFormat::U32_SIZE);
  if (p == nullptr) return;
  *i = BigEndian::decode32(p);
  if (FIELD_LOG_ENABLED()) Logger::logf(log_, LOG_DEBUG, "int32  %s<=(%d)", name, *i);
}

void Unmarshal::process(const char* name, u_int16_t* i) {
  const u_char* p = next_slice(MarshalFormat::U16_SIZE);
  if (p == nullptr) return;
  *i = BigEndian::decode16(p);
  if (FIELD_LOG_ENABLED()) Logger::logf(log_, LOG_DEBUG, "int16  %s<=(%d)", name, *i);
}

void Unmarshal::process(const char* name, u_int8_t* i) {
  const u_char* p = next_slice(MarshalFormat::U8_SIZE);
  if (p == nullptr) return;
  *i = *p;
  if (FIELD_LOG_ENABLED()) Logger::logf(log_, LOG_DEBUG, "int8   %s<=(%d)", name, *i);
}

void Unmarshal::process(const char* name, bool* b) {
  const u_char* p = next_slice(MarshalFormat::BOOL_SIZE);
  if (p == nullptr) return;
  *b = *p != 0;
  if (FIELD_LOG_ENABLED()) {
    Logger::logf(log_, LOG_DEBUG, "bool   %s<=(%c)", name, *b ? 'T' : 'F');
  }
}

// The caller supplies len and the storage at bp; nothing is read from the input to size them,
// which matches Marshal's raw form.
void Unmarshal::process(const char* name, u_char* bp, u_int32_t len) {
  const u_char* p = next_slice(len);
  if (p == nullptr) return;
  if (len != 0) memcpy(bp, p, len);
  if (FIELD_LOG_ENABLED()) log_bytes(this, log_, "<=", name, bp, len);
}

void Unmarshal::process(const char* name, BufferCarrier<unsigned char>* carrier) {
  // After an earlier failure the carrier keeps its value, as every field does.
  if (error_) return;
  u_int32_t len = 0;
  LenName lenname(name, log_ != nullptr);
  // If the length cannot be read, len stays 0, and the carrier is cleared below just as for a real
  // zero length.
  process(lenname.get(), &len);
  if (len == 0) {
    carrier->set_buf(nullptr, 0, false);
    return;
  }
  // A length larger than what remains makes next_slice fail, which clears the carrier; no storage
  // is ever sized from len.
  u_char* p = next_slice(len);
  if (p == nullptr) {
    carrier->set_buf(nullptr, 0, false);
    return;
  }
  carrier->set_buf(p, len, false);
  if (FIELD_LOG_ENABLED()) log_bytes(this, log_, "<=", name, p, len);
}

void Unmarshal::process(const char* name, BufferCarrier<unsigned char>* carrier,
                        u_char terminator) {
  (void)name;
  if (error_) return;
  // The start is taken before the loop, since each next_slice moves the offset on; the bytes
  // found, terminator included, become the carrier's contents.
  u_char* start = buf_ + offset_;
  size_t n = 0;
  for (;;) {
    const u_char* p = next_slice(1);
    if (p == nullptr) break;
    ++n;
    // Input 'a', 'b', 0 with terminator 0 gives n = 3, the same count that Marshal wrote.
    if (*p == terminator) {
      carrier->set_buf(start, n, false);
      return;
    }
  }
  // Input that ends without a terminator fails the action, and the carrier keeps its earlier
  // value.
  if (log_ != nullptr && ::nubix::log_enabled(LOG_WARN, log_)) {
    Logger::logf(log_, LOG_WARN, "Unmarshal::process error");
  }
  signal_error();
}

void Unmarshal::process(const char* name, std::string* s) {
  ASSERT(s != 0);
  u_int32_t len = 0;
  process(name, &len);
  const u_char* p = next_slice(len);
  if (p == nullptr) return;
  // assign copies the bytes, so unlike a carrier the string does not point into the input.
  s->assign(reinterpret_cast<const char*>(p), len);
  if (FIELD_LOG_ENABLED()) log_string(this, log_, "<=", name, *s);
}

//----------------------------------------------------------------------------
MarshalSize::~MarshalSize() {}

void MarshalSize::begin_action() {
  // The trailer is counted up front, while Marshal writes it in end_action after the fields;
  // either order gives the same total.
  if (options_ & USE_CRC) size_ += MarshalFormat::CRC_SIZE;
}

void MarshalSize::process(const char* name, SerializableObject* obj) {
  (void)name;
  obj->serialize(this);
}

void MarshalSize::process(const char*, u_int64_t*) { size_ += MarshalFormat::U64_SIZE; }
void MarshalSize::process(const char*, u_int32_t*) { size_ += MarshalFormat::U32_SIZE; }
void MarshalSize::process(const char*, u_int16_t*) { size_ += MarshalFormat::U16_SIZE; }
void MarshalSize::process(const char*, u_int8_t*) { size_ += MarshalFormat::U8_SIZE; }
void MarshalSize::process(const char*, bool*) { size_ += MarshalFormat::BOOL_SIZE; }
// Raw bytes add only len, with no length field, exactly as Marshal writes them.
void MarshalSize::process(const char*, u_char*, u_int32_t len) { size_ += len; }
void MarshalSize::process(const char*, int64_t*) { size_ += MarshalFormat::U64_SIZE; }
void MarshalSize::process(const char*, int32_t*) { size_ += MarshalFormat::U32_SIZE; }
void MarshalSize::process(const char*, int16_t*) { size_ += MarshalFormat::U16_SIZE; }
void MarshalSize::process(const char*, int8_t*) { size_ += MarshalFormat::U8_SIZE; }

void MarshalSize::process(const char*, BufferCarrier<unsigned char>* carrier) {
  size_ += MarshalFormat::LENGTH_SIZE + carrier->len();
}

void MarshalSize::process(const char*, BufferCarrier<unsigned char>* carrier,
                          u_char terminator) {
  // Counts through the first terminator, with no length; unlike Marshal, this does not change the
  // carrier's length.
  size_ += NUBIX_TERMINATOR_INDEX(*carrier, terminator) + 1;
}

// A 5-byte string counts 4 + 5 = 9 bytes.
void MarshalSize::process(const char*, std::string* s) {
  size_ += MarshalFormat::LENGTH_SIZE + s->size();
}

//----------------------------------------------------------------------------
u_int32_t MarshalCopy::copy(ExpandableBuffer* buf, const SerializableObject* src,
                            SerializableObject* dst) {
  // Options 0 on both steps, so the form has no CRC trailer to write or check.
  Marshal m(Serialize::CONTEXT_LOCAL, buf, 0);
  if (m.action(src) != 0) PANIC("error marshalling object");
  // An object with no fields leaves buf without storage.
  const u_char* bytes =
      buf->buf_len() != 0 ? reinterpret_cast<const u_char*>(buf->raw_buf()) : nullptr;
  Unmarshal u(Serialize::CONTEXT_LOCAL, bytes, buf->len(), 0);
  if (u.action(dst) != 0) PANIC("error marshalling object");
  return static_cast<u_int32_t>(buf->len());
}

}  // namespace nubix
