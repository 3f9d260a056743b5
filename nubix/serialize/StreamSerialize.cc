/*
 * Writes and reads an object's fields as a plain byte stream: fixed-width integers in big-endian
 * order, bool and u_int8_t as one byte, and strings and counted buffers as a u_int32_t length
 * under a LenName-derived name followed by the bytes. StreamSerialize drives an OutByteStream and
 * StreamUnserialize an InByteStream, and begin_action()/end_action() bracket one object with the
 * stream's begin() and end(). Every process() returns at once once error() is set, so after the
 * first failed write or read the rest of the object is skipped and action() reports -1.
 */
#include "nubix/serialize/StreamSerialize.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nubix/debug/Assert.h"
#include "nubix/serialize/BinaryForm.h"
#include "nubix/util/BigEndian.h"
#include "nubix/util/ScopeMalloc.h"

namespace nubix {

typedef BinaryForm::LenName LenName;

// ---------------------------------------------------------------- writing

StreamSerialize::StreamSerialize(OutByteStream* stream, Serialize::context_t context)
    : SerializeAction(Serialize::MARSHAL, context, 0), stream_(stream) {}

StreamSerialize::~StreamSerialize() {}

void StreamSerialize::begin_action() { stream_->begin(); }

void StreamSerialize::end_action() { stream_->end(); }

// Any nonzero return from the stream marks the action failed; later fields are then skipped.
void StreamSerialize::write(const u_char* buf, size_t len) {
  if (stream_->write(buf, len) != 0) signal_error();
}

void StreamSerialize::process(const char*, u_int64_t* i) {
  if (error()) return;
  u_char b[BigEndian::SIZE64];
  BigEndian::encode64(b, *i);
  write(b, sizeof(b));
}

void StreamSerialize::process(const char*, u_int32_t* i) {
  if (error()) return;
  u_char b[BigEndian::SIZE32];
  BigEndian::encode32(b, *i);
  write(b, sizeof(b));
}

void StreamSerialize::process(const char*, u_int16_t* i) {
  if (error()) return;
  u_char b[BigEndian::SIZE16];
  BigEndian::encode16(b, *i);
  write(b, sizeof(b));
}

void StreamSerialize::process(const char*, u_int8_t* i) {
  if (error()) return;
  u_char b[1] = {*i};
  write(b, sizeof(b));
}

void StreamSerialize::process(const char*, bool* bl) {
  if (error()) return;
  u_char b[1] = {static_cast<u_char>(*bl ? 1 : 0)};
  write(b, sizeof(b));
}

void StreamSerialize::process(const char*, u_char* bp, u_int32_t len) {
  if (error()) return;
  write(bp, len);
}

// The length goes out first under a derived name, then exactly that many bytes, which matches the
// read side at StreamUnserialize::process.
void StreamSerialize::process(const char* name, BufferCarrier<unsigned char>* carrier) {
  if (error()) return;
  ASSERT(carrier->len() <= 0xffffffffu);
  u_int32_t len = static_cast<u_int32_t>(carrier->len());
  LenName lname(name);
  process(lname.get(), &len);
  process(name, carrier->buf(), len);
}

void StreamSerialize::process(const char* name, BufferCarrier<unsigned char>* carrier,
                              u_char terminator) {
  if (error()) return;
  // Trims the carrier so its last counted byte is the terminator, which the reader checks for.
  carrier->set_len(NUBIX_TERMINATOR_INDEX(*carrier, terminator) + 1);
  process(name, carrier);
}

void StreamSerialize::process(const char* name, std::string* s) {
  if (error()) return;
  ASSERT(s->size() <= 0xffffffffu);
  u_int32_t len = static_cast<u_int32_t>(s->size());
  LenName lname(name);
  process(lname.get(), &len);
  if (error()) return;
  write(reinterpret_cast<const u_char*>(s->data()), len);
}

// ---------------------------------------------------------------- reading

StreamUnserialize::StreamUnserialize(InByteStream* stream, Serialize::context_t context)
    : SerializeAction(Serialize::UNMARSHAL, context, 0), stream_(stream) {}

StreamUnserialize::~StreamUnserialize() {}

void StreamUnserialize::begin_action() { stream_->begin(); }

void StreamUnserialize::end_action() { stream_->end(); }

bool StreamUnserialize::read(u_char* buf, size_t len) {
  if (stream_->read(buf, len) != 0) signal_error();
  return !error();
}

// Returns null with no error for len 0, so callers check error() and not the pointer. With len of
// 5 READ_PIECE, the block grows from 1 to 2, 4 and then 5 READ_PIECE, and one READ_PIECE is read
// per pass.
u_char* StreamUnserialize::read_block(size_t len) {
  if (len == 0) return nullptr;
  // Small blocks in one read; large ones grow piece by piece so that the
  // allocation never runs far ahead of the bytes the stream delivered.
  size_t have = 0;
  size_t cap = len < READ_PIECE ? len : READ_PIECE;
  u_char* block = static_cast<u_char*>(malloc(cap));
  if (block == nullptr) {
    signal_error();
    return nullptr;
  }
  while (have < len) {
    if (have == cap) {
      // Doubling is capped at len, so the final block is exactly len bytes.
      size_t next = cap * 2 < len ? cap * 2 : len;
      void* p = realloc(block, next);
      if (p == nullptr) {
        free(block);
        signal_error();
        return nullptr;
      }
      block = static_cast<u_char*>(p);
      cap = next;
    }
    size_t piece = cap - have;
    if (piece > READ_PIECE) piece = READ_PIECE;
    // A failed read frees the partial block; read() has already set the error.
    if (!read(block + have, piece)) {
      free(block);
      return nullptr;
    }
    have += piece;
  }
  return block;
}

void StreamUnserialize::process(const char*, u_int64_t* i) {
  if (error()) return;
  u_char b[BigEndian::SIZE64];
  // On a failed read the field keeps its old value.
  if (!read(b, sizeof(b))) return;
  *i = BigEndian::decode64(b);
}

void StreamUnserialize::process(const char*, u_int32_t* i) {
  if (error()) return;
  u_char b[BigEndian::SIZE32];
  if (!read(b, sizeof(b))) return;
  *i = BigEndian::decode32(b);
}

void StreamUnserialize::process(const char*, u_int16_t* i) {
  if (error()) return;
  u_char b[BigEndian::SIZE16];
  if (!read(b, sizeof(b))) return;
  *i = BigEndian::decode16(b);
}

void StreamUnserialize::process(const char*, u_int8_t* i) {
  if (error()) return;
  u_char b[1];
  if (!read(b, sizeof(b))) return;
  *i = b[0];
}

void StreamUnserialize::process(const char*, bool* bl) {
  if (error()) return;
  u_char b[1];
  if (!read(b, sizeof(b))) return;
  *bl = b[0] != 0;
}

void StreamUnserialize::process(const char*, u_char* bp, u_int32_t len) {
  if (error()) return;
  read(bp, len);
}

void StreamUnserialize::process(const char* name, BufferCarrier<unsigned char>* carrier) {
  if (error()) return;
  u_int32_t len = 0;
  LenName lname(name);
  process(lname.get(), &len);
  if (error()) return;
  u_char* block = read_block(len);
  if (error()) return;
  // The third argument tells the carrier whether a block was allocated; for length 0 there is
  // none.
  carrier->set_buf(block, len, block != nullptr);
}

void StreamUnserialize::process(const char* name, BufferCarrier<unsigned char>* carrier,
                                u_char terminator) {
  if (error()) return;
  // Read as a counted buffer. The writer always stores the terminator as
  // the last byte; a block without it (a damaged file) is refused, so that
  // no caller walks off an unterminated buffer.
  BufferCarrier<unsigned char> got;
  process(name, &got);
  if (error()) return;
  // An empty block cannot end in the terminator either, so it is refused too; free of a null block
  // does nothing.
  if (got.len() == 0 || got.buf()[got.len() - 1] != terminator) {
    free(got.buf());
    signal_error();
    return;
  }
  carrier->set_buf(got.buf(), got.len(), true);
}

void StreamUnserialize::process(const char* name, std::string* s) {
  if (error()) return;
  ASSERT(s != nullptr);
  u_int32_t len = 0;
  LenName lname(name);
  process(lname.get(), &len);
  if (error()) return;
  ScopeMalloc block(read_block(len));
  if (error()) return;
  // For length 0 read_block returns null, so the string is cleared rather than assigned from a
  // null pointer.
  if (len == 0) {
    s->clear();
  } else {
    s->assign(static_cast<const char*>(block.ptr()), len);
  }
}

}  // namespace nubix
